// Certificates out of PEM text, with the blocks around them passed over.

#include "cluster/pem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbilet {
namespace {

TEST(Pem, CertificateBlocksInOrderOthersPassedOver) {
  const std::string text = "subject=CN = test root\r\n"
                           "-----BEGIN CERTIFICATE-----\r\n"
                           "Zm9v\r\n"
                           "YmFy\r\n"
                           "-----END CERTIFICATE-----\r\n"
                           "-----BEGIN PRIVATE KEY-----\n"
                           "c2VjcmV0\n"
                           "-----END PRIVATE KEY-----\n"
                           "-----BEGIN CERTIFICATE-----\n"
                           "+/+/AD4//g==\n"
                           "-----END CERTIFICATE-----\n";
  Expected<std::vector<std::string>> found = pemCertificates(text);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, (std::vector<std::string>{"foobar", std::string("\xfb\xff\xbf\x00\x3e\x3f\xfe", 7)}));
}

TEST(Pem, Refusals) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "no certificate in PEM form"},
      {"-----BEGIN PRIVATE KEY-----\nc2VjcmV0\n-----END PRIVATE KEY-----\n", "no certificate in PEM form"},
      {"-----BEGIN CERTIFICATE-----\nZm9v\n", "certificate 1 has no END line"},
      {"-----BEGIN CERTIFICATE-----\nZm9v\n-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\nZm9\n"
       "-----END CERTIFICATE-----\n",
       "certificate 2 is not base64"},
      {"-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", "certificate 1 is not base64"},
  };
  for (const Case& c : cases) {
    Expected<std::vector<std::string>> found = pemCertificates(c.text);
    ASSERT_FALSE(found) << c.text;
    EXPECT_EQ(found.error().text(), c.error);
  }
}

}  // namespace
}  // namespace orbilet
