// WinHTTP, synchronous, one session per request: a claim sends a handful of
// requests a minute, so a shared session would save little and bring its
// locking.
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
// the SSL policy for the host. The check runs in the status callback for
// "sending request", after the handshake and before the request is written,
// and closes the request when the chain is refused, so that neither the
// token nor a password goes to a server that is not the cluster's; should the
// callback not run, the chain is checked once the answer is in, and the
// answer is dropped when it is refused.
//
// What Wine 8 does with this (seen against etcd and a test server):
// - http, and https through a CA file, work with a host name; TLS 1.2 at
//   most is offered.
// - An engine with an exclusive root store is refused
//   (CertCreateCertificateChainEngine: invalid parameter), hence the chain
//   built as above, which Windows does the same way.
// - Closing the request in the callback does not stop it: the server still
//   gets the request. So the body is blanked in the callback before the
//   close; the headers, the token among them, still reach a server whose
//   chain is then refused (one token, valid until etcd's token TTL).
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
#include <memory>
#include <sstream>
#include <string>

#include "base/system_error.h"
#include "base/utf.h"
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

Error failure(const std::string& context, const char* call, DWORD code) {
  return Error(context + call + ": " + winHttpMessage(code) + " (" + std::to_string(code) + ")",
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

// Whether the server's certificate, with the intermediates it sent, leads to
// one of `authorities` and is for `host`.
Status checkChain(HINTERNET request, HCERTSTORE authorities, const std::wstring& host) {
  const CERT_CONTEXT* raw = nullptr;
  DWORD size = sizeof raw;
  if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) || raw == nullptr) {
    return Error("the server's certificate cannot be read: " + winHttpMessage(::GetLastError()));
  }
  const Certificate server(raw);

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
  if (!::CertGetCertificateChain(nullptr, server.get(), nullptr, extra.get(), &para, 0, nullptr, &rawChain)) {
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

// What the status callback shares with the request's thread.
struct ChainCheck {
  HCERTSTORE authorities = nullptr;
  std::wstring host;
  // The body as given to WinHttpSendRequest, wiped when the chain is refused.
  std::string body;
  bool ran = false;
  Status verdict;
};

void CALLBACK onStatus(HINTERNET request, DWORD_PTR context, DWORD status, void*, DWORD) {
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || context == 0) return;
  ChainCheck& check = *reinterpret_cast<ChainCheck*>(context);
  if (check.ran) return;
  check.ran = true;
  check.verdict = checkChain(request, check.authorities, check.host);
  if (check.verdict.ok()) return;
  // Wine writes the request even after the close below, from the buffer it
  // was given: the body (a password, say) is blanked first. Its headers are
  // already written out by then, the token with them.
  std::fill(check.body.begin(), check.body.end(), ' ');
  ::WinHttpCloseHandle(request);
}

int millisecondsLeft(Deadline deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left < 1 ? 0 : static_cast<int>(left);
}

}  // namespace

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
  if (!::WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return failure(context, "WinHttpCrackUrl", ::GetLastError());
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  ChainCheck check;
  CertificateStore authorities;
  if (secure && !request.caFile.empty()) {
    Expected<CertificateStore> loaded = loadAuthorities(request.caFile);
    if (!loaded) return Error(context + loaded.error().text());
    authorities = std::move(*loaded);
    check.authorities = authorities.get();
    check.host = host;
  }

  // No proxy: a cluster member is reached directly.
  InternetHandle session(
      ::WinHttpOpen(L"orbilet", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return failure(context, "WinHttpOpen", ::GetLastError());
  int left = millisecondsLeft(deadline);
  if (!::WinHttpSetTimeouts(session.get(), left, left, left, left)) {
    return failure(context, "WinHttpSetTimeouts", ::GetLastError());
  }
  InternetHandle connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return failure(context, "WinHttpConnect", ::GetLastError());
  // Not owned until the send: the chain check may close it from the callback.
  HINTERNET rawRequest = ::WinHttpOpenRequest(connection.get(), L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
  if (rawRequest == nullptr) return failure(context, "WinHttpOpenRequest", ::GetLastError());
  InternetHandle handle(rawRequest);
  if (check.authorities != nullptr) {
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    if (!::WinHttpSetOption(rawRequest, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags)) {
      return failure(context, "WinHttpSetOption(SECURITY_FLAGS)", ::GetLastError());
    }
    if (::WinHttpSetStatusCallback(rawRequest, onStatus, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK) {
      return failure(context, "WinHttpSetStatusCallback", ::GetLastError());
    }
  }

  // Set on the request itself, the wait for the answer's headers included:
  // Wine waits for them without end otherwise, whatever the session says.
  left = millisecondsLeft(deadline);
  if (left == 0) return failure(context, "WinHttpSendRequest", ERROR_WINHTTP_TIMEOUT);
  if (!::WinHttpSetTimeouts(rawRequest, left, left, left, left) ||
      !::WinHttpSetOption(rawRequest, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &left, sizeof left)) {
    return failure(context, "WinHttpSetTimeouts", ::GetLastError());
  }

  std::wstring headers = L"Content-Type: application/json\r\n";
  for (const auto& [name, value] : request.headers) headers += utf8ToWide(name + ": " + value) + L"\r\n";
  const DWORD bodySize = static_cast<DWORD>(request.body.size());
  check.body = request.body;
  const BOOL sent = ::WinHttpSendRequest(rawRequest, headers.c_str(), static_cast<DWORD>(headers.size()),
                                         check.body.data(), bodySize, bodySize, reinterpret_cast<DWORD_PTR>(&check));
  const DWORD sendError = ::GetLastError();
  if (check.ran && !check.verdict.ok()) {
    (void)handle.release();  // closed by the callback
    return Error(context + check.verdict.error().text());
  }
  if (!sent) return failure(context, "WinHttpSendRequest", sendError);

  left = millisecondsLeft(deadline);
  if (left == 0) return failure(context, "WinHttpReceiveResponse", ERROR_WINHTTP_TIMEOUT);
  ::WinHttpSetOption(rawRequest, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &left, sizeof left);
  ::WinHttpSetOption(rawRequest, WINHTTP_OPTION_RECEIVE_TIMEOUT, &left, sizeof left);
  if (!::WinHttpReceiveResponse(rawRequest, nullptr)) {
    return failure(context, "WinHttpReceiveResponse", ::GetLastError());
  }
  if (check.authorities != nullptr && !check.ran) {
    check.ran = true;
    if (Status verdict = checkChain(rawRequest, check.authorities, check.host); !verdict.ok()) {
      return Error(context + verdict.error().text());
    }
  }
  DWORD status = 0;
  DWORD statusSize = sizeof status;
  if (!::WinHttpQueryHeaders(rawRequest, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize, WINHTTP_NO_HEADER_INDEX)) {
    return failure(context, "WinHttpQueryHeaders", ::GetLastError());
  }
  std::string body;
  for (;;) {
    left = millisecondsLeft(deadline);
    if (left == 0) return failure(context, "WinHttpReadData", ERROR_WINHTTP_TIMEOUT);
    ::WinHttpSetOption(rawRequest, WINHTTP_OPTION_RECEIVE_TIMEOUT, &left, sizeof left);
    char buffer[8192];
    DWORD got = 0;
    if (!::WinHttpReadData(rawRequest, buffer, sizeof buffer, &got)) {
      return failure(context, "WinHttpReadData", ::GetLastError());
    }
    if (got == 0) break;
    if (body.size() + got > maxAnswerBytes) {
      return Error(context + "the answer is longer than " + std::to_string(maxAnswerBytes) + " bytes");
    }
    body.append(buffer, got);
  }
  return HttpResponse{static_cast<int>(status), std::move(body)};
}

}  // namespace orbilet
