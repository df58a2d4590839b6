// The fixture of vantrel-httpd's tests (httpd_fixture.h).
#include "httpd_fixture.h"

#include "harness/pam_logins.h"
#include "harness/sandbox.h"
#include "harness/timeouts.h"

#include <sys/stat.h>

namespace vt::e2e {

namespace h = vt::harness;

namespace {

// The groups differ in their access strings, and within root.Info Note can be told from the const
// entries beside it. Percent starts at 50 and is bounded, so 100 is the last value in range and
// 101 is outside.
constexpr const char* kDefinitions = R"(# definitions of vantrel-httpd's tests
[group root.Network accessControl="admin:3;:1"]
HostName string "camera-1"
Enabled cenum_on_off on

[group root.Info]
Serial string "SN-0001" const
Note string "free text" accessControl=":3"
Model string "C-100" const accessControl=":3"

[group root.Limits accessControl="admin:3;:1"]
Percent int 50 type="int:min=0,max=100"
)";

} // namespace

// Prepares the accounts, logins, page files and vantreld, but leaves vantrel-httpd to
// start_httpd(), so that each test can choose its own options first.
void HttpdTest::SetUp()
{
    dir_ = h::make_temp_dir("httpd");
    // nobody must exist because start_httpd() passes it as --user.
    h::write_passwd({{"root", 0, 0},
                     {"nobody", 65534, 65534},
                     {kAlice.name, kAlice.uid, 1001},
                     {kBob.name, kBob.uid, 1002},
                     {kGuest.name, kGuest.uid, 4242}});
    // Alice belongs to admin twice, by her primary group 1001 and by the member list; Bob and the
    // guest have groups of their own.
    h::write_group({{"root", 0, {}},
                    {"nogroup", 65534, {}},
                    {"admin", 1001, {kAlice.name}},
                    {"bob", 1002, {}},
                    {"guest", 4242, {}}});
    // Logins: pam_unix, the device's usual module, against the sandbox's shadow file.
    const std::string pam = h::set_up_pam_logins(dir_, {{kAlice.name, kAlice.password},
                                                        {kBob.name, kBob.password},
                                                        {kGuest.name, kGuest.password}});
    // The helper returns an error text, and an empty one means success.
    ASSERT_EQ(pam, "");
    // The page's directory, readable by the unprivileged side; /static/NAME is its file NAME.
    www_ = dir_ + "/www";
    ASSERT_EQ(mkdir(www_.c_str(), 0755), 0);
    h::write_file(www_ + "/index.html", "<!doctype html><title>device</title>\n");
    h::write_file(www_ + "/app.js", "\"use strict\";\n");
    h::write_file(www_ + "/.hidden", "secret\n");
    // Opening a file needs search permission on each directory above it, so the parents of www_
    // are opened up as well.
    for (const std::string& d : {h::sandbox().root, dir_})
        chmod(d.c_str(), 0755);
    // The hidden file is as readable as the others, so a refusal to serve it cannot come from its
    // file mode.
    for (const std::string f : {"/index.html", "/app.js", "/.hidden"})
        chmod((www_ + f).c_str(), 0644);

    h::write_file(dir_ + "/device.defs", kDefinitions);
    vantreld_ =
        h::Process::start_daemon({h::binary_path("vantreld"), "--definitions",
                                  dir_ + "/device.defs", "--state", dir_ + "/vantreld.state"});
    ASSERT_TRUE(vantreld_);
    ASSERT_TRUE(vantreld_->wait_ready());
}

// vantrel-httpd goes first, while the vantreld behind it is still running. vantreld_ is null if
// SetUp stopped early.
void HttpdTest::TearDown()
{
    stop_httpd();
    if (vantreld_) {
        EXPECT_TRUE(h::ended_cleanly(*vantreld_)) << "vantreld";
    }
    h::tear_down_pam_logins();
    AccountsTest::TearDown();
}

// Port 0 lets the kernel pick a free port, so parallel runs do not collide; the real one is then
// read from the server's output. The extra arguments follow the fixed ones.
void HttpdTest::start_httpd(const std::vector<std::string>& extra)
{
    std::vector<std::string> args = {h::binary_path("vantrel-httpd"),
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--www",
                                     www_,
                                     "--workers",
                                     "2",
                                     "--user",
                                     "nobody",
                                     "--pam-confdir",
                                     dir_,
                                     "--stderr"};
    args.insert(args.end(), extra.begin(), extra.end());
    httpd_ = h::Process::start_daemon(args);
    ASSERT_TRUE(httpd_);
    ASSERT_TRUE(httpd_->wait_ready());
    const std::string out = httpd_->output();
    const std::string mark = "Serving on 127.0.0.1:";
    const size_t at = out.find(mark);
    ASSERT_NE(at, std::string::npos) << out;
    port_ = std::atoi(out.c_str() + at + mark.size());
    ASSERT_GT(port_, 0) << out;
    http_ = std::make_unique<HttpClient>(port_);
    ASSERT_TRUE(http_->connected());
}

// Drops the client's connection before the server is ended. Both pointers are cleared, so a test
// may call this itself and TearDown can call it again.
void HttpdTest::stop_httpd()
{
    http_.reset();
    if (httpd_) {
        EXPECT_TRUE(h::ended_cleanly(*httpd_)) << "vantrel-httpd";
        httpd_.reset();
    }
}

// Returns the token, or an empty string when the login fails; out receives the response in both
// cases. The name and password go into the JSON unescaped, so they must not contain quotes or
// backslashes.
std::string HttpdTest::login(const TestUser& u, HttpResponse* out)
{
    const std::string body =
        std::string("{\"user\":\"") + u.name + "\",\"password\":\"" + u.password + "\"}";
    HttpResponse r =
        http_->request("POST", "/api/v1/login", {"Content-Type: application/json"}, body);
    if (out)
        *out = r;
    // A plain text search, not a JSON parser: it matches only if no space follows the colon.
    const std::string key = "\"token\":\"";
    const size_t at = r.body.find(key);
    if (r.status != 200 || at == std::string::npos)
        return "";
    // Takes the 64 characters after the opening quote; a shorter body would give a shorter token.
    return r.body.substr(at + key.size(), 64);
}

// An empty token sends no Authorization header, which is how a test makes a call without a login.
// headers is taken by value, so the additions stay out of the caller's list.
HttpResponse HttpdTest::call(const std::string& method, const std::string& path,
                             const std::string& token, const std::string& body,
                             std::vector<std::string> headers)
{
    if (!token.empty())
        headers.push_back("Authorization: Bearer " + token);
    if (!body.empty())
        headers.push_back("Content-Type: application/json");
    return http_->request(method, path, headers, body);
}

// Runs the command-line client to its end and returns its status. out may be null when just the
// status matters.
int HttpdTest::client(const std::vector<std::string>& args, std::string* out)
{
    std::vector<std::string> argv = {h::binary_path("vantrelclient")};
    argv.insert(argv.end(), args.begin(), args.end());
    const h::RunResult r = h::run(argv);
    if (out)
        *out = r.output;
    return r.status;
}

} // namespace vt::e2e
