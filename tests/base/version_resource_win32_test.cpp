// Each Windows program built beside the tests carries the build's version in
// its version resource, read back as Explorer and installers read it, and an
// application manifest.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf.h"
#include "base/version.h"

namespace orbilet {
namespace {

// The build folder: the programs are there, the test programs in its
// "tests" folder.
std::wstring buildFolder() {
  // Room for the longest path Windows gives. The call returns the length without the terminator,
  // and the resize cuts the buffer to it.
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  // The first round drops the file name, the second the folder: C:\b\tests\t.exe becomes
  // C:\b\tests, then C:\b.
  for (int up = 0; up < 2; ++up) path.resize(path.find_last_of(L"\\/"));
  return path;
}

// Looks only in the 040904B0 string table. The value found points into `block`, so it is copied
// out and nothing is freed. A missing or empty string gives "(none)", which then shows up in the
// failed comparison.
std::string stringValue(const std::vector<BYTE>& block, const char* name) {
  const std::wstring key = L"\\StringFileInfo\\040904B0\\" + utf8ToWide(name);
  void* value = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(block.data(), key.c_str(), &value, &length) || length == 0) return "(none)";
  return wideToUtf8(static_cast<const wchar_t*>(value));
}

TEST(VersionResource, EachProgramCarriesTheVersionItPrints) {
  // The numbers of "x.y.z", whatever follows them.
  const std::string version(orbiletVersion());
  unsigned numbers[3] = {};
  std::size_t at = 0;
  // Reads digits up to a character that is not one, then steps over it: "1.4.2-rc1" gives 1, 4 and
  // 2. The bound on `at` holds even after it has stepped past the end, and a number that is
  // missing stays 0.
  for (unsigned& number : numbers) {
    for (; at < version.size() && version[at] >= '0' && version[at] <= '9'; ++at) {
      number = number * 10 + unsigned(version[at] - '0');
    }
    ++at;
  }
  for (const char* program : {"orbilet", "orbilet-plan", "orbilet-service"}) {
    SCOPED_TRACE(program);
    const std::string file = std::string(program) + ".exe";
    const std::wstring path = buildFolder() + L"\\" + utf8ToWide(file);
    DWORD ignored = 0;
    // A size of 0 means that the file or its version resource could not be read, so the test stops
    // before it uses an empty block.
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_NE(size, 0u) << ::GetLastError();
    std::vector<BYTE> block(size);
    ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

    void* found = nullptr;
    UINT length = 0;
    // The path "\" asks for the fixed, binary part of the resource; `found` points into `block`.
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", &found, &length));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(found);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // Each DWORD packs two 16-bit numbers: 1.4.2 is 0x00010004 in the MS half and 0x00020000 in
    // the LS half, with the fourth number 0.
    for (DWORD ms : {fixed->dwFileVersionMS, fixed->dwProductVersionMS}) {
      EXPECT_EQ(HIWORD(ms), numbers[0]);
      EXPECT_EQ(LOWORD(ms), numbers[1]);
    }
    for (DWORD ls : {fixed->dwFileVersionLS, fixed->dwProductVersionLS}) {
      EXPECT_EQ(HIWORD(ls), numbers[2]);
      EXPECT_EQ(LOWORD(ls), 0u);
    }
    // Unlike the fixed numbers, the strings carry the whole version, with any suffix.
    EXPECT_EQ(stringValue(block, "FileVersion"), version);
    EXPECT_EQ(stringValue(block, "ProductVersion"), version);
    EXPECT_EQ(stringValue(block, "ProductName"), "orbilet");
    EXPECT_EQ(stringValue(block, "OriginalFilename"), file);
    EXPECT_EQ(stringValue(block, "CompanyName"), "the orbilet contributors");
    EXPECT_EQ(stringValue(block, "LegalCopyright"), "Copyright (c) 2026 the orbilet contributors, MIT License");
    EXPECT_EQ(stringValue(block, "Comments"), "commit " + std::string(orbiletCommit()));
    EXPECT_TRUE(stringValue(block, "FileDescription").starts_with("orbilet ")) << stringValue(block, "FileDescription");

    // The manifest: as invoked, Windows 7 to 11, the code page left alone.
    HMODULE image = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    // Loaded as data, the program is mapped without running any of its code.
    ASSERT_NE(image, nullptr) << ::GetLastError();
    HRSRC manifest = ::FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(manifest, nullptr);
    // Copied with its size, since a resource has no terminating zero, and before FreeLibrary
    // unmaps the memory it points to.
    const std::string text(static_cast<const char*>(::LockResource(::LoadResource(image, manifest))),
                           ::SizeofResource(image, manifest));
    ::FreeLibrary(image);
    EXPECT_NE(text.find(R"(level="asInvoker")"), std::string::npos);
    EXPECT_NE(text.find("{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"), std::string::npos);  // Windows 7
    EXPECT_NE(text.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);  // Windows 10 and 11
    // The one text that must be absent.
    EXPECT_EQ(text.find("<activeCodePage"), std::string::npos);
  }
}

}  // namespace
}  // namespace orbilet
