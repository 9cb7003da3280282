// WinHTTP, synchronous, one session for the process, with a connection
// handle per server (host and port) made once and kept, and a CA file read
// and parsed once, and again when its modification time changes.
//
// A request without a CA file asks for a connection of its own, closed after
// its answer (WINHTTP_DISABLE_KEEP_ALIVE): WinHTTP writes a request's headers
// and its body in two sends, and on a connection kept from an earlier request
// the body then waits for the server's delayed acknowledgement of the
// headers (Nagle's rule), 40 ms a request against a Linux etcd under Wine,
// where a new connection on loopback costs 2-3 ms in all. With a CA file the
// connection checked is kept (see below), as its order requires: the request
// after the probe waits the same way on its connection of two requests (44-48
// ms under Wine, kept or made for each request), and a kept one saves the
// probe and the handshake.
//
// The time limit: WinHTTP's limits are per step (resolve, connect, send,
// wait for the headers, each read). Each call is given what is left of the
// whole request's limit when it starts; the steps inside WinHttpSendRequest
// (resolve, connect, handshake, send) each get that much, so only several
// slow steps in a row overrun the limit. A server that accepts and never
// answers, the case that matters, costs the limit once.
//
// A CA file: Schannel checks the chain against the system's roots, which do
// not hold a private CA, so WinHTTP is told to let an unknown root through
// (SECURITY_FLAG_IGNORE_UNKNOWN_CA; it still checks the name and the dates)
// and the chain is checked here: built with the file's certificates and the
// intermediates the server sent, it must end at one of the file's, and pass
// the SSL policy for the host. Nothing that carries a secret (a password in
// the body, a token in the headers) is written before that check passed, in
// the order of checked_send.h:
// - first "GET /version", which carries nothing and which etcd answers to
//   anyone, on the server's connection handle: once it is written, the
//   handshake is done and the server's certificate
//   (WINHTTP_OPTION_SERVER_CERT_CONTEXT) is checked, whatever the server
//   answers or whether it answers at all;
//   refused, nothing more is sent. Its answer is then read to its end, which
//   leaves the connection in the session's pool;
// - then the request itself, with the same flags, on the same connection
//   handle, so that WinHTTP takes that pooled connection for it. Should it
//   open another (the server closed the first), the callback for
//   "connecting to server" clears the security flags of the request before
//   its handshake: held to the system's roots, the new connection fails
//   (ERROR_WINHTTP_SECURE_CHANNEL_ERROR) before a byte of the request when
//   the cluster's root is only in the CA file, and the error says so;
// - the callback for "sending request", after the handshake and before the
//   write, checks the certificate of the connection taken and closes the
//   request when it is refused; should it not run, the chain is checked
//   once the answer is in, and the answer is dropped when it is refused.
// - once a server's connection passed, the next requests to it go alone,
//   with the same flags and callbacks (sendCheckedOnKept): the pooled
//   connection is taken and checked again in "sending request", and a new
//   one is held to the system's roots as above. When that fails for another
//   reason than a refused certificate (the connection gone, a new one not
//   allowed through), the request goes the whole way again, probe first.
// What is relied on from the documentation: the flags and the certificate
// are per request handle; a request's connection comes from its session's
// pool; the status callbacks of a synchronous request run on its thread,
// "connecting" before the connection is made and "sending request" before
// the request is written. Not documented, and seen only under Wine: that a
// pooled connection is taken whatever the flags, and that flags set in the
// "connecting" callback are those of that connection's handshake; where
// Windows does otherwise, the "sending request" check still stands before
// the write, and the request fails rather than goes out unchecked.
//
// What Wine 8 does with this (seen against etcd and a test server):
// - http, and https through a CA file, work with a host name; TLS 1.2 at
//   most is offered.
// - An engine with an exclusive root store is refused
//   (CertCreateCertificateChainEngine: invalid parameter), hence the chain
//   built as above, which Windows does the same way.
// - The request after the probe takes the probe's connection when the server
//   keeps it open, also with other security flags; when the server closed
//   it, a new one is made, after the "connecting" callback, whose flags
//   (cleared there) are those of its handshake.
// - Closing the request in the "sending request" callback does not stop it:
//   the server still gets the request, its headers and the body as the
//   buffer holds it then (blanked in the callback before the close). Hence
//   the probe, checked before the request is sent, and the cleared flags.
// - A certificate for an IP address (a subjectAltName IP entry) is refused by
//   the name check, so an https endpoint must be named by host name.
// - Without a CA file, an unknown CA fails the handshake before anything is
//   sent, with ERROR_WINHTTP_SECURE_CHANNEL_ERROR rather than
//   ERROR_WINHTTP_SECURE_FAILURE.

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <map>
#include <set>
#include <utility>

#include "base/mutex.h"
#include "base/no_destructor.h"
#include "base/system_error.h"
#include "base/utf.h"
#include "cluster/checked_send.h"
#include "cluster/http_client.h"
#include "cluster/pem.h"

namespace orbilet {
namespace {

using std::chrono::milliseconds;
using Deadline = std::chrono::steady_clock::time_point;

struct InternetCloser {
  void operator()(void* handle) const noexcept { ::WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

struct StoreCloser {
  void operator()(void* store) const noexcept { ::CertCloseStore(store, 0); }
};
using CertificateStore = std::unique_ptr<void, StoreCloser>;

struct CertificateFreer {
  void operator()(const CERT_CONTEXT* certificate) const noexcept { ::CertFreeCertificateContext(certificate); }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateFreer>;

struct ChainFreer {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const noexcept { ::CertFreeCertificateChain(chain); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

// WinHTTP's own errors have no text in the system's message table.
std::string winHttpMessage(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "timed out";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "could not connect (refused, or nothing answers at that address)";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset or closed";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the host name could not be resolved";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "TLS failure: the server's certificate was refused";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "TLS failure: the handshake failed or the server's certificate was refused";
    case ERROR_WINHTTP_INVALID_URL:
      return "the URL is not valid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "the URL's scheme is neither http nor https";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "cancelled";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's answer is not HTTP";
    default:
      return systemMessage(code);
  }
}

// The error with what it concerns before its text; its kind kept.
Error prefixed(const std::string& context, const Error& error) { return Error(context + error.text(), error.kind()); }

Error failure(const char* call, DWORD code) {
  return Error(std::string(call) + ": " + winHttpMessage(code) + " (" + std::to_string(code) + ")",
               code == ERROR_WINHTTP_TIMEOUT ? ErrorKind::timedOut : ErrorKind::general);
}

// The certificate authorities of a PEM file, in a store of their own.
Expected<CertificateStore> loadAuthorities(const std::string& file) {
  std::ifstream in(std::filesystem::path(utf8ToWide(file)), std::ios::binary);
  if (!in) return Error("cannot read the CA file " + file);
  std::ostringstream text;
  text << in.rdbuf();
  Expected<std::vector<std::string>> certificates = pemCertificates(text.str());
  if (!certificates) return Error("the CA file " + file + ": " + certificates.error().text());
  CertificateStore store(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!store) return systemError("CertOpenStore", ::GetLastError());
  for (const std::string& der : *certificates) {
    if (!::CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                            static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, nullptr)) {
      return systemError("the CA file " + file + ": CertAddEncodedCertificateToStore", ::GetLastError());
    }
  }
  return store;
}

using SharedStore = std::shared_ptr<void>;

// The process's session, its connection handles, the CA files read, and the
// servers whose checked connection may be in the pool. Never destroyed:
// requests of detached threads may go on while the process ends.
class Kept {
 public:
  // The session, made by the first request; a failure is tried again by the
  // next one.
  Expected<HINTERNET> session() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return sessionLocked();
  }

  Expected<HINTERNET> connection(const std::wstring& host, INTERNET_PORT port) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    auto found = connections_.find({host, port});
    if (found != connections_.end()) return found->second.get();
    Expected<HINTERNET> made = sessionLocked();
    if (!made) return made.error();
    InternetHandle connection(::WinHttpConnect(*made, host.c_str(), port, 0));
    if (!connection) return failure("WinHttpConnect", ::GetLastError());
    HINTERNET handle = connection.get();
    connections_.emplace(std::make_pair(host, port), std::move(connection));
    return handle;
  }

  // The file's certificate authorities, read again when the file's time of
  // modification is not the one read.
  Expected<SharedStore> authorities(const std::string& file) EXCLUDES(mutex_) {
    std::error_code error;
    const std::filesystem::file_time_type changed =
        std::filesystem::last_write_time(std::filesystem::path(utf8ToWide(file)), error);
    {
      MutexLock lock(mutex_);
      auto found = stores_.find(file);
      if (!error && found != stores_.end() && found->second.first == changed) return found->second.second;
    }
    Expected<CertificateStore> loaded = loadAuthorities(file);
    if (!loaded) return loaded.error();
    SharedStore store(loaded->release(), StoreCloser());
    MutexLock lock(mutex_);
    if (!error) stores_[file] = {changed, store};
    return store;
  }

  bool checked(const std::wstring& host, INTERNET_PORT port) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return checked_.contains({host, port});
  }
  void setChecked(const std::wstring& host, INTERNET_PORT port, bool checked) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (checked) {
      checked_.emplace(host, port);
    } else {
      checked_.erase({host, port});
    }
  }

 private:
  Expected<HINTERNET> sessionLocked() REQUIRES(mutex_) {
    if (!session_) {
      // No proxy: a cluster member is reached directly.
      session_.reset(
          ::WinHttpOpen(L"orbilet", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
      if (!session_) return failure("WinHttpOpen", ::GetLastError());
    }
    return session_.get();
  }

  using Server = std::pair<std::wstring, INTERNET_PORT>;
  Mutex mutex_;
  InternetHandle session_ GUARDED_BY(mutex_);
  std::map<Server, InternetHandle> connections_ GUARDED_BY(mutex_);
  std::map<std::string, std::pair<std::filesystem::file_time_type, SharedStore>> stores_ GUARDED_BY(mutex_);
  std::set<Server> checked_ GUARDED_BY(mutex_);
};

Kept& kept() {
  static NoDestructor<Kept> made;
  return *made;
}

// Whether a failed request may be sent again on a new connection: the
// pooled one it took was closed by the server (a restart).
bool connectionGone(const Error& error) {
  auto names = [&](DWORD code) {
    std::string named = "(";
    named += std::to_string(code);
    named += ')';
    return error.text().find(named) != std::string::npos;
  };
  return names(ERROR_WINHTTP_CONNECTION_ERROR) || names(ERROR_WINHTTP_RESEND_REQUEST);
}

// The certificate of the server at the other end of the request's
// connection, with the intermediates it sent in its store; none when it
// cannot be read (no connection yet, say).
Certificate serverCertificate(HINTERNET request) {
  const CERT_CONTEXT* raw = nullptr;
  DWORD size = sizeof raw;
  if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size)) return Certificate();
  return Certificate(raw);
}

// Whether the server's certificate, with the intermediates it sent, leads to
// one of `authorities` and is for `host`.
Status checkChain(const CERT_CONTEXT* server, HCERTSTORE authorities, const std::wstring& host) {
  if (server == nullptr) return Error("the server's certificate cannot be read");

  // The chain is built from the system's stores, the intermediates the
  // server sent and the CA file's certificates, and taken only when it ends
  // at one of the latter. Wine refuses an engine configured with
  // hExclusiveRoot (CertCreateCertificateChainEngine: invalid parameter), so
  // the exclusive engine, which would say the same, is not used.
  CertificateStore extra(::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!extra || !::CertAddStoreToCollection(extra.get(), authorities, 0, 0) ||
      (server->hCertStore != nullptr && !::CertAddStoreToCollection(extra.get(), server->hCertStore, 0, 0))) {
    return systemError("CertAddStoreToCollection", ::GetLastError());
  }
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  const CERT_CHAIN_CONTEXT* rawChain = nullptr;
  if (!::CertGetCertificateChain(nullptr, server, nullptr, extra.get(), &para, 0, nullptr, &rawChain)) {
    return systemError("CertGetCertificateChain", ::GetLastError());
  }
  const Chain chain(rawChain);
  // A root outside the system's store is what is expected here; no
  // revocation check was asked for, so its "unknown" marks say nothing.
  const DWORD errors =
      chain->TrustStatus.dwErrorStatus &
      ~(CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
  if ((errors & CERT_TRUST_IS_PARTIAL_CHAIN) != 0) {
    return Error("the server's certificate does not lead to a certificate of the CA file");
  }
  if (errors != 0 || chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(errors));
    return Error(std::string("the server's certificate chain is not valid (status ") + hex + ")");
  }
  const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
  const CERT_CONTEXT* root = simple.rgpElement[simple.cElement - 1]->pCertContext;
  const Certificate found(
      ::CertFindCertificateInStore(authorities, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr));
  if (!found) return Error("the server's certificate does not lead to a certificate of the CA file");

  // The name and the dates, with the root let through: it was checked above.
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return systemError("CertVerifyCertificateChainPolicy", ::GetLastError());
  }
  if (status.dwError != 0) return systemError("the server's certificate is refused", status.dwError);
  return Status::success();
}

// What the status callback of the request with the secret shares with the
// request's thread.
struct SecretHooks {
  const std::function<bool()>* mayWrite = nullptr;
  // The certificate of the connection the request took, for mayWrite.
  Certificate* seen = nullptr;
  // The body as given to WinHttpSendRequest, blanked when it may not go.
  std::string body;
  bool newConnection = false;
  bool closed = false;
};

void CALLBACK onSecretStatus(HINTERNET request, DWORD_PTR context, DWORD status, void*, DWORD) {
  if (context == 0) return;
  SecretHooks& hooks = *reinterpret_cast<SecretHooks*>(context);
  if (status == WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER) {
    // Not the connection checked: its handshake is held to the system's
    // roots, which fails it, before a byte of the request, for a server
    // whose root is only in the CA file.
    hooks.newConnection = true;
    DWORD strict = 0;
    ::WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &strict, sizeof strict);
    return;
  }
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || hooks.closed) return;
  *hooks.seen = serverCertificate(request);
  if ((*hooks.mayWrite)()) return;
  // Wine writes the request even after the close below, from the buffer it
  // was given: the body is blanked first.
  std::fill(hooks.body.begin(), hooks.body.end(), ' ');
  hooks.closed = true;
  ::WinHttpCloseHandle(request);
}

int millisecondsLeft(Deadline deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left < 1 ? 0 : static_cast<int>(left);
}

// Each of the request's steps is given what is left of the whole limit.
// Set on the request itself, the wait for the answer's headers included:
// Wine waits for them without end otherwise, whatever the session says.
Status limitSteps(HINTERNET request, Deadline deadline, const char* call) {
  int left = millisecondsLeft(deadline);
  if (left == 0) return failure(call, ERROR_WINHTTP_TIMEOUT);
  if (!::WinHttpSetTimeouts(request, left, left, left, left) ||
      !::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &left, sizeof left) ||
      !::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &left, sizeof left)) {
    return failure("WinHttpSetTimeouts", ::GetLastError());
  }
  return Status::success();
}

// A request on `connection`; `ignoreUnknownRoot` lets a root outside the
// system's store through the handshake, for the chain to be checked here;
// `ownConnection` asks for a new connection, closed after the answer.
Expected<InternetHandle> openRequest(HINTERNET connection, const wchar_t* verb, const std::wstring& path, bool secure,
                                     bool ignoreUnknownRoot, bool ownConnection = false) {
  InternetHandle request(::WinHttpOpenRequest(connection, verb, path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return failure("WinHttpOpenRequest", ::GetLastError());
  if (ownConnection) {
    DWORD off = WINHTTP_DISABLE_KEEP_ALIVE;
    if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off)) {
      return failure("WinHttpSetOption(DISABLE_FEATURE)", ::GetLastError());
    }
  }
  if (ignoreUnknownRoot) {
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags)) {
      return failure("WinHttpSetOption(SECURITY_FLAGS)", ::GetLastError());
    }
  }
  return request;
}

// Waits for the answer's headers; gives its status.
Expected<int> receiveStatus(HINTERNET request, Deadline deadline) {
  if (Status limited = limitSteps(request, deadline, "WinHttpReceiveResponse"); !limited.ok()) return limited.error();
  if (!::WinHttpReceiveResponse(request, nullptr)) return failure("WinHttpReceiveResponse", ::GetLastError());
  DWORD status = 0;
  DWORD statusSize = sizeof status;
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize, WINHTTP_NO_HEADER_INDEX)) {
    return failure("WinHttpQueryHeaders", ::GetLastError());
  }
  return static_cast<int>(status);
}

// The answer's body, read to its end.
Expected<std::string> readBody(HINTERNET request, Deadline deadline) {
  std::string body;
  for (;;) {
    int left = millisecondsLeft(deadline);
    if (left == 0) return failure("WinHttpReadData", ERROR_WINHTTP_TIMEOUT);
    ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &left, sizeof left);
    char buffer[8192];
    DWORD got = 0;
    if (!::WinHttpReadData(request, buffer, sizeof buffer, &got)) return failure("WinHttpReadData", ::GetLastError());
    if (got == 0) return body;
    if (body.size() + got > maxAnswerBytes) {
      return Error("the answer is longer than " + std::to_string(maxAnswerBytes) + " bytes");
    }
    body.append(buffer, got);
  }
}

Expected<HttpResponse> receiveAnswer(HINTERNET request, Deadline deadline) {
  Expected<int> status = receiveStatus(request, deadline);
  if (!status) return status.error();
  Expected<std::string> body = readBody(request, deadline);
  if (!body) return body.error();
  return HttpResponse{*status, std::move(*body)};
}

Status sendRequest(HINTERNET request, const std::wstring& headers, char* body, DWORD bodySize, Deadline deadline,
                   DWORD_PTR context) {
  if (Status limited = limitSteps(request, deadline, "WinHttpSendRequest"); !limited.ok()) return limited;
  if (!::WinHttpSendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(headers.size()), bodySize == 0 ? WINHTTP_NO_REQUEST_DATA : body,
                            bodySize, bodySize, context)) {
    return failure("WinHttpSendRequest", ::GetLastError());
  }
  return Status::success();
}

// The path of the request without a secret that makes the connection to be
// checked: etcd answers it to anyone, with a few bytes.
constexpr wchar_t probePath[] = L"/version";

}  // namespace

Status openHttpBackend() { return Status::success(); }

Expected<HttpResponse> postJson(const HttpRequest& request) {
  const Deadline deadline = std::chrono::steady_clock::now() + request.timeLimit;
  const std::string context = "POST " + request.url + ": ";
  const std::wstring url = utf8ToWide(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) {
    return prefixed(context, failure("WinHttpCrackUrl", ::GetLastError()));
  }
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  SharedStore authorities;
  if (secure && !request.caFile.empty()) {
    Expected<SharedStore> loaded = kept().authorities(request.caFile);
    if (!loaded) return prefixed(context, loaded.error());
    authorities = std::move(*loaded);
  }

  Expected<HINTERNET> connection = kept().connection(host, parts.nPort);
  if (!connection) return prefixed(context, connection.error());

  std::wstring headers = L"Content-Type: application/json\r\n";
  for (const auto& [name, value] : request.headers) headers += utf8ToWide(name + ": " + value) + L"\r\n";
  const DWORD bodySize = static_cast<DWORD>(request.body.size());

  if (!authorities) {
    // The system checks the chain in the handshake, before anything is sent.
    auto once = [&]() -> Expected<HttpResponse> {
      Expected<InternetHandle> post = openRequest(*connection, L"POST", path, secure, false, true);
      if (!post) return post.error();
      std::string body = request.body;
      if (Status sent = sendRequest(post->get(), headers, body.data(), bodySize, deadline, 0); !sent.ok()) {
        return sent.error();
      }
      return receiveAnswer(post->get(), deadline);
    };
    Expected<HttpResponse> answer = once();
    if (!answer && connectionGone(answer.error()) && millisecondsLeft(deadline) > 0) answer = once();
    if (!answer) return prefixed(context, answer.error());
    return answer;
  }

  // The chain is checked here: see the top of the file for the order.
  Certificate seen;
  InternetHandle probe;
  bool refused = false;
  const std::string probeContext = "GET /version, before the request: ";
  const CheckedSendSteps steps{
      .probe = [&]() -> Status {
        Expected<InternetHandle> opened = openRequest(*connection, L"GET", probePath, secure, true);
        if (!opened) return prefixed(probeContext, opened.error());
        probe = std::move(*opened);
        if (Status sent = sendRequest(probe.get(), L"", nullptr, 0, deadline, 0); !sent.ok()) {
          return prefixed(probeContext, sent.error());
        }
        seen = serverCertificate(probe.get());
        return Status::success();
      },
      .finishProbe = [&]() -> Status {
        Expected<HttpResponse> answer = receiveAnswer(probe.get(), deadline);
        probe.reset();
        if (!answer) return prefixed(probeContext, answer.error());
        return Status::success();
      },
      .verify = [&]() -> Status {
        Status verdict = checkChain(seen.get(), static_cast<HCERTSTORE>(authorities.get()), host);
        refused = refused || !verdict.ok();
        return verdict;
      },
      .sendSecret = [&](const std::function<bool()>& mayWrite) -> Expected<HttpResponse> {
        Expected<InternetHandle> opened = openRequest(*connection, L"POST", path, secure, true);
        if (!opened) return opened.error();
        SecretHooks hooks;
        hooks.mayWrite = &mayWrite;
        hooks.seen = &seen;
        hooks.body = request.body;
        if (::WinHttpSetStatusCallback(opened->get(), onSecretStatus,
                                       WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER | WINHTTP_CALLBACK_FLAG_SEND_REQUEST,
                                       0) == WINHTTP_INVALID_STATUS_CALLBACK) {
          return failure("WinHttpSetStatusCallback", ::GetLastError());
        }
        seen.reset();
        Status sent = sendRequest(opened->get(), headers, hooks.body.data(), bodySize, deadline,
                                  reinterpret_cast<DWORD_PTR>(&hooks));
        if (hooks.closed) {
          (void)opened->release();  // closed by the callback
          return Error("the request was closed before it was written");
        }
        if (!sent.ok()) {
          if (!hooks.newConnection) return sent.error();
          return Error("the connection checked was closed, and a new one is held to the system's roots: " +
                       sent.error().text());
        }
        Expected<int> status = receiveStatus(opened->get(), deadline);
        if (!status) return status.error();
        if (!seen) seen = serverCertificate(opened->get());
        Expected<std::string> body = readBody(opened->get(), deadline);
        if (!body) return body.error();
        return HttpResponse{*status, std::move(*body)};
      },
  };
  if (kept().checked(host, parts.nPort)) {
    Expected<HttpResponse> answer = sendCheckedOnKept(steps);
    if (answer || refused || millisecondsLeft(deadline) == 0) {
      if (!answer) return prefixed(context, answer.error());
      return answer;
    }
    kept().setChecked(host, parts.nPort, false);
    seen.reset();
  }
  Expected<HttpResponse> answer = sendChecked(steps);
  if (!answer) return prefixed(context, answer.error());
  kept().setChecked(host, parts.nPort, true);
  return answer;
}

}  // namespace orbilet
