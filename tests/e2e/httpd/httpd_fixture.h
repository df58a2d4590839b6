// The real vantreld and vantrel-httpd in the test sandbox, with users who log in through PAM
// (harness/pam_logins.h: pam_unix against a shadow file of the test's own).
#pragma once

#include "harness/accounts.h"
#include "harness/http_client.h"
#include "harness/process.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vt::e2e {

using vt::harness::HttpClient;
using vt::harness::HttpResponse;

struct TestUser {
    const char* name;
    unsigned uid;
    const char* password;
};

// alice (1001) is in group admin and may write root.Network and root.Limits; bob (1002) may
// read them; guest is uid 4242, who may write nothing but root.Info.Note.
inline constexpr TestUser kAlice{"alice", 1001, "alice-pass-1"};
inline constexpr TestUser kBob{"bob", 1002, "bob-pass-2"};
inline constexpr TestUser kGuest{"guest", 4242, "guest-pass-3"};

class HttpdTest : public vt::harness::AccountsTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    void start_httpd(const std::vector<std::string>& extra = {});
    void stop_httpd();
    // POST /api/v1/login; the token, or empty (the response in *out when given).
    std::string login(const TestUser& u, HttpResponse* out = nullptr);
    HttpResponse call(const std::string& method, const std::string& path, const std::string& token,
                      const std::string& body = "", std::vector<std::string> headers = {});
    // vantrelclient with args; its exit status and standard output in out.
    int client(const std::vector<std::string>& args, std::string* out = nullptr);

    std::string dir_;
    std::string www_;
    int port_ = 0;
    std::unique_ptr<vt::harness::Process> vantreld_;
    std::unique_ptr<vt::harness::Process> httpd_;
    std::unique_ptr<HttpClient> http_;
};

} // namespace vt::e2e
