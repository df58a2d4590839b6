// vantrel-httpd against the real vantreld, over real HTTP on loopback: logins through PAM,
// reading and writing as the logged-in user, the page's files, what a browser of another site
// cannot do, change sets and event streams.
#include "httpd_fixture.h"

#include "harness/sandbox.h"
#include "harness/timeouts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <sstream>
#include <thread>

using vt::e2e::HttpdTest;
using vt::e2e::kAlice;
using vt::e2e::kBob;
using vt::e2e::kGuest;
using vt::harness::HttpClient;
using vt::harness::HttpResponse;
namespace h = vt::harness;

namespace {

std::string value_of(const HttpResponse& r)
{
    const std::string key = "\"value\":\"";
    const size_t at = r.body.find(key);
    if (at == std::string::npos)
        return "<none>";
    // The key is 9 characters long: in "value":"50" with the key at 0, the value starts at 9, the
    // closing quote is at 11 and the length is 11 - 0 - 9 = 2.
    const size_t end = r.body.find('"', at + key.size());
    return r.body.substr(at + key.size(), end - at - key.size());
}

} // namespace

// One session is carried from login to logout, so the steps depend on their order: the write needs
// the token, the refusals must leave the stored values alone, and the last read shows that logout
// ended a token that worked until then.
TEST_F(HttpdTest, LogsInThroughPamAndReadsAndWritesAsTheUser)
{
    ASSERT_NO_FATAL_FAILURE(start_httpd());
    HttpResponse r;
    EXPECT_EQ(login({kAlice.name, kAlice.uid, "wrong"}, &r), "");
    EXPECT_EQ(r.status, 401) << r.body;
    // An unknown user gets the same 401 as a wrong password, so the status does not tell which
    // names exist.
    EXPECT_EQ(login({"nosuchuser", 7, "x"}, &r), "");
    EXPECT_EQ(r.status, 401) << r.body;
    // A user name that would end a log line early is no user name.
    EXPECT_EQ(login({"alice\\nFailed login for user root", kAlice.uid, kAlice.password}, &r), "");
    // The password is alice's right one, so the 400 is about the form of the name: the request is
    // turned down as malformed, not as a failed login.
    EXPECT_EQ(r.status, 400) << r.body;

    const std::string token = login(kAlice, &r);
    ASSERT_EQ(token.size(), 64u) << r.status << r.body;
    EXPECT_NE(r.body.find("\"expires_in\":300"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"uid\":1001"), std::string::npos) << r.body;
    // The token comes in the body only. With no cookie set, a browser has nothing to send along by
    // itself, and a script has to put the token in a header.
    EXPECT_EQ(r.header("set-cookie"), "");

    r = call("GET", "/api/v1/values/root.Network.HostName", token);
    EXPECT_EQ(r.status, 200) << r.body;
    // A single value is compared as a whole body, closing newline included, while the group answer
    // below is searched for parts because it holds other names too.
    EXPECT_EQ(r.body,
              "{\"name\":\"root.Network.HostName\",\"type\":\"string\",\"value\":\"camera-1\"}\n");
    EXPECT_FALSE(r.header("etag").empty());
    EXPECT_EQ(r.header("content-type"), "application/json");

    r = call("GET", "/api/v1/values/root.Network", token);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\"prefix\":\"root.Network\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(
                  "{\"name\":\"root.Network.Enabled\",\"type\":\"cenum_on_off\",\"value\":\"on\"}"),
              std::string::npos)
        << r.body;

    r = call("PUT", "/api/v1/values/root.Network.HostName", token, "{\"value\":\"camera-2\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body,
              "{\"name\":\"root.Network.HostName\",\"value\":\"camera-2\",\"corrected\":false}\n");
    std::string out;
    // Reading back through the command line client goes round vantrel-httpd, so it shows that the
    // write reached vantreld and was not merely echoed in the answer.
    EXPECT_EQ(client({"get", "root.Network.HostName"}, &out), 0);
    EXPECT_EQ(out, "camera-2\n");

    // Each row is a write that must fail for one reason. Status and code are both checked because
    // a status alone is ambiguous: 422 stands for a bad value as well as for a name that cannot be
    // changed. A repeated key in the body counts as malformed; neither of its two values is
    // picked.
    const struct {
        const char* name;
        const char* body;
        int status;
        const char* code;
    } refusals[] = {
        {"root.Limits.Percent", "{\"value\":\"101\"}", 422, "value"},
        {"root.Info.Model", "{\"value\":\"C-200\"}", 422, "unchangeable"},
        {"root.Info.Serial", "{\"value\":\"SN-9\"}", 403, "access"},
        {"root.Foo.Bar", "{\"value\":\"x\"}", 404, "not-found"},
        {"root.Network.HostName", "{\"value\":1}", 400, "bad-request"},
        {"root.Network.HostName", "{\"value\":\"a\",\"value\":\"b\"}", 400, "bad-request"},
        {"root.Network.HostName", "not json", 400, "bad-request"},
    };
    for (const auto& c : refusals) {
        r = call("PUT", std::string("/api/v1/values/") + c.name, token, c.body);
        EXPECT_EQ(r.status, c.status) << c.name << " " << c.body << ": " << r.body;
        EXPECT_NE(r.body.find(std::string("\"code\":\"") + c.code + "\""), std::string::npos)
            << c.name << ": " << r.body;
    }
    r = call("PUT", "/api/v1/values/root.Limits.Percent", token, "{\"value\":\"101\"}");
    EXPECT_NE(r.body.find("\"name\":\"root.Limits.Percent\""), std::string::npos) << r.body;
    // By now 101 has been sent twice, once in the table and once above. The old 50 shows that a
    // refused value is neither stored nor cut down to the limit.
    EXPECT_EQ(value_of(call("GET", "/api/v1/values/root.Limits.Percent", token)), "50");

    r = call("POST", "/api/v1/logout", token);
    EXPECT_EQ(r.status, 200);
    // The same token and the same name gave 200 earlier, so only the logout can account for the
    // 401.
    r = call("GET", "/api/v1/values/root.Network.HostName", token);
    EXPECT_EQ(r.status, 401) << r.body;
}

TEST_F(HttpdTest, ServesThePageFilesAndNothingBeside)
{
    ASSERT_NO_FATAL_FAILURE(start_httpd());
    // A null type marks a path that must not be served; for those only the status is checked.
    const struct {
        const char* path;
        int status;
        const char* type;
    } cases[] = {
        {"/", 200, "text/html; charset=utf-8"},
        {"/static/app.js", 200, "text/javascript; charset=utf-8"},
        {"/static/../index.html", 404, nullptr},
        {"/static/.hidden", 404, nullptr},
        {"/.hidden", 404, nullptr},
        {"/static/missing.js", 404, nullptr},
        {"/etc/passwd", 404, nullptr},
    };
    // These requests go through http_ directly and carry no token: the page has to load before
    // anybody can log in.
    for (const auto& c : cases) {
        HttpResponse r = http_->request("GET", c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        // The guard is needed as well as handy: comparing the header string with a null char
        // pointer would be undefined behaviour.
        if (c.type) {
            EXPECT_EQ(r.header("content-type"), c.type) << c.path;
            EXPECT_FALSE(r.header("content-security-policy").empty()) << c.path;
        }
    }
    EXPECT_EQ(http_->request("GET", "/").body, "<!doctype html><title>device</title>\n");
}

// What a page of another site, or a user the CLI refuses, cannot do.
TEST_F(HttpdTest, RefusesWhatTheUserOrAnotherSiteMayNotDo)
{
    ASSERT_NO_FATAL_FAILURE(start_httpd());
    // This token stays valid through the whole test, so the refusals of it below are about the way
    // it is carried and not about the session.
    const std::string token = login(kAlice);
    ASSERT_FALSE(token.empty());

    // A cookie is never a credential, even one holding a valid token.
    HttpResponse r = http_->request("GET", "/api/v1/values/root.Network.HostName",
                                    {"Cookie: token=" + token + "; session=" + token});
    EXPECT_EQ(r.status, 401) << r.body;
    // The token in the query counts for the event stream only.
    r = http_->request("GET", "/api/v1/values/root.Network.HostName?access_token=" + token);
    EXPECT_EQ(r.status, 401) << r.body;
    r = http_->request("GET", "/api/v1/values/root.Network.HostName",
                       {"Authorization: Bearer " + std::string(64, '0')});
    // The made-up token has the 64 characters that a login hands out, so its length is no reason
    // to refuse it.
    EXPECT_EQ(r.status, 401) << r.body;

    // Without --cors-origin a preflight is refused and nothing allows another origin.
    r = http_->request("OPTIONS", "/api/v1/values/root.Network.HostName",
                       {"Origin: http://evil.example", "Access-Control-Request-Method: PUT",
                        "Access-Control-Request-Headers: authorization"});
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.header("access-control-allow-origin"), "");
    r = http_->request("GET", "/api/v1/values/root.Network.HostName",
                       {"Origin: http://evil.example", "Authorization: Bearer " + token});
    // The Origin header does not make the server refuse a request with a good token. It only
    // leaves out the allow header, and the browser then keeps the answer from the other site's
    // script.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("access-control-allow-origin"), "");

    // uid 4242 is refused over HTTP exactly where vantrelclient --uid 4242 is.
    const std::string guest = login(kGuest);
    ASSERT_FALSE(guest.empty());
    // The same write is tried on both ways in: http is the expected status and cli the exit status
    // of vantrelclient, where 6 goes with 403 and 0 with 200.
    const struct {
        const char* name;
        int http;
        int cli;
    } rights[] = {
        {"root.Network.HostName", 403, 6},
        {"root.Limits.Percent", 403, 6},
        {"root.Info.Note", 200, 0},
    };
    for (const auto& c : rights) {
        // The value 42 is under the 101 that root.Limits.Percent refuses, so what is tested is the
        // right to write: 403 and not 422.
        r = call("PUT", std::string("/api/v1/values/") + c.name, guest, "{\"value\":\"42\"}");
        EXPECT_EQ(r.status, c.http) << c.name << ": " << r.body;
        EXPECT_EQ(client({"--uid", "4242", "--gid", "4242", "set", c.name, "42"}), c.cli) << c.name;
    }
    r = call("PUT", "/api/v1/values/root.Network.HostName", guest, "{\"value\":\"x\"}");
    EXPECT_NE(r.body.find("\"code\":\"access\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"name\":\"root.Network.HostName\""), std::string::npos) << r.body;
    std::string out;
    // Three writes to this name were refused, two over HTTP and one by the client, and the client
    // still reads the first value.
    EXPECT_EQ(client({"get", "root.Network.HostName"}, &out), 0);
    EXPECT_EQ(out, "camera-1\n");
}

TEST_F(HttpdTest, AllowsTheConfiguredOriginOnly)
{
    ASSERT_NO_FATAL_FAILURE(start_httpd({"--cors-origin", "https://ui.example"}));
    HttpResponse r =
        http_->request("OPTIONS", "/api/v1/changesets",
                       {"Origin: https://ui.example", "Access-Control-Request-Method: POST"});
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.header("access-control-allow-origin"), "https://ui.example");
    // Credentials in the sense of CORS are cookies and the like. The token travels in the
    // Authorization header, so the configured origin does not need this permission and must not
    // get it.
    EXPECT_EQ(r.header("access-control-allow-credentials"), "");
    r = http_->request("OPTIONS", "/api/v1/changesets",
                       {"Origin: https://other.example", "Access-Control-Request-Method: POST"});
    // For an origin that is not configured only the missing allow header counts, since that is
    // what makes a browser stop; the status is left open.
    EXPECT_EQ(r.header("access-control-allow-origin"), "");
}

TEST_F(HttpdTest, SlowsRepeatedBadLoginsThenRefusesThemWith429)
{
    // Four failures within 60 seconds use up the allowance. The loop below makes exactly four, so
    // the login after it is the first one over the limit.
    ASSERT_NO_FATAL_FAILURE(start_httpd({"--login-failures", "4", "--login-window", "60"}));
    const vt::e2e::TestUser wrong{kAlice.name, kAlice.uid, "not-the-password"};
    HttpResponse r;
    std::vector<std::chrono::milliseconds> took;
    for (int i = 0; i < 4; ++i) {
        // The time is taken around the whole request, so it includes the PAM check and the
        // transfer. That is why only lower bounds are checked; an upper bound would fail on a slow
        // machine.
        const auto t0 = std::chrono::steady_clock::now();
        login(wrong, &r);
        took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - t0));
        EXPECT_EQ(r.status, 401) << i;
    }
    // The answers to the later failures are held back: 250 ms, 500 ms, 1 s at least.
    EXPECT_GE(took[1].count(), 250);
    // The wait doubles from the second failure on: took[1] is at least 250 ms, took[2] 500 ms and
    // took[3] 1000 ms. took[0] has no bound, as the first failure is not held back.
    EXPECT_GE(took[2].count(), 500);
    EXPECT_GE(took[3].count(), 1000);
    // From then on even the right password is refused until the window has passed.
    EXPECT_EQ(login(kAlice, &r), "");
    EXPECT_EQ(r.status, 429) << r.body;
    // A missing or unreadable header turns into 0 here, which the next check refuses. The upper
    // limit is the window of 60 seconds given at the start.
    const int retry = std::atoi(r.header("retry-after").c_str());
    EXPECT_GT(retry, 0);
    EXPECT_LE(retry, 60);
}

TEST_F(HttpdTest, SessionsEndAfterTheirIdleTime)
{
    // The idle time is the subject here: one second, not scaled.
    ASSERT_NO_FATAL_FAILURE(start_httpd({"--session-idle", "1"}));
    const std::string token = login(kAlice);
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(call("GET", "/api/v1/values/root.Network.HostName", token).status, 200);
    // The clock is read after the answer has come, so the server saw its last use of the session
    // no later than this. Sleeping 1100 ms from here therefore gives at least 1100 ms of idle
    // time, past the limit of 1000.
    const auto used = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(used + std::chrono::milliseconds(1100));
    EXPECT_EQ(call("GET", "/api/v1/values/root.Network.HostName", token).status, 401);
}

TEST_F(HttpdTest, ChangeSetsReportEveryFaultAndWriteAllOrNothing)
{
    ASSERT_NO_FATAL_FAILURE(start_httpd());
    const std::string token = login(kAlice);
    ASSERT_FALSE(token.empty());

    // One good write is put together with two bad ones. Both faults must be reported in one
    // answer, not just the first one met, and the good write must not go through alone.
    HttpResponse r = call("POST", "/api/v1/changesets", token,
                          R"({"set":{"root.Network.HostName":"cam-9","root.Limits.Percent":"101",)"
                          R"("root.Info.Model":"C-200"}})");
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_NE(r.body.find(R"({"name":"root.Limits.Percent","code":"value")"), std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find(R"({"name":"root.Info.Model","code":"unchangeable")"), std::string::npos)
        << r.body;
    // The name without a fault must not appear in the answer at all, so a page can mark just the
    // fields that are wrong.
    EXPECT_EQ(r.body.find("root.Network.HostName"), std::string::npos) << r.body;
    EXPECT_EQ(value_of(call("GET", "/api/v1/values/root.Network.HostName", token)), "camera-1");

    r = call("POST", "/api/v1/changesets", token,
             R"({"set":{"root.Network.HostName":"cam-9","root.Limits.Percent":"7"}})");
    EXPECT_EQ(r.status, 200) << r.body;
    // Without confirm_seconds the change set is final at once; the test of confirmed commits below
    // gets true here.
    EXPECT_NE(r.body.find("\"pending\":false"), std::string::npos) << r.body;
    EXPECT_EQ(value_of(call("GET", "/api/v1/values/root.Network.HostName", token)), "cam-9");
    EXPECT_EQ(value_of(call("GET", "/api/v1/values/root.Limits.Percent", token)), "7");

    // Each body breaks one rule of the form: nothing to do, a value that is no string, a confirm
    // time below zero or above a day (86401 seconds is a day and one second), an unknown key, a
    // name to delete that is no string, and an array in place of an object.
    const char* malformed[] = {
        "{}",
        R"({"set":{"root.Network.HostName":5}})",
        R"({"set":{"root.Network.HostName":"a"},"confirm_seconds":-1})",
        R"({"set":{"root.Network.HostName":"a"},"confirm_seconds":86401})",
        R"({"set":{"root.Network.HostName":"a"},"extra":1})",
        R"({"delete":[1]})",
        "[]",
    };
    for (const char* body : malformed) {
        r = call("POST", "/api/v1/changesets", token, body);
        EXPECT_EQ(r.status, 400) << body << ": " << r.body;
    }
}

TEST_F(HttpdTest, IfMatchRefusesAChangeSetOnceTheValuesMoved)
{
    ASSERT_NO_FATAL_FAILURE(start_httpd());
    const std::string token = login(kAlice);
    ASSERT_FALSE(token.empty());
    // All three change sets send this same body, so only the If-Match header can make the
    // difference between 200 and 412.
    const std::string body = R"({"set":{"root.Network.HostName":"from-page"}})";

    // A change before the read: the ETag is a position after it, so it does not refuse.
    ASSERT_EQ(client({"set", "root.Network.HostName", "before"}), 0);
    std::string etag = call("GET", "/api/v1/values/root.Network", token).header("etag");
    ASSERT_FALSE(etag.empty());
    // The quote is part of the ETag, so the first three characters are the quote, the digit and
    // the colon. An ETag that starts with position 0 would say nothing about the write just made.
    EXPECT_NE(etag.substr(0, 3), "\"0:") << "no position of the legacy back end: " << etag;
    HttpResponse r = call("POST", "/api/v1/changesets", token, body, {"If-Match: " + etag});
    EXPECT_EQ(r.status, 200) << etag << " " << r.body;

    // A fresh ETag is needed because the change set above has moved the position itself. Taken
    // after it, the ETag is outdated by the client's write alone.
    etag = call("GET", "/api/v1/values/root.Network", token).header("etag");
    ASSERT_EQ(client({"set", "root.Network.HostName", "from-cli"}), 0);
    r = call("POST", "/api/v1/changesets", token, body, {"If-Match: " + etag});
    EXPECT_EQ(r.status, 412) << etag << " " << r.body;
    // The refused change set must not overwrite what the client wrote in between; that lost update
    // is what If-Match is there to prevent.
    EXPECT_EQ(value_of(call("GET", "/api/v1/values/root.Network.HostName", token)), "from-cli");

    r = call("POST", "/api/v1/changesets", token, body, {"If-Match: \"not-a-position\""});
    // A tag that is no position counts as one that does not match: 412, not 400, and not as if the
    // header were absent.
    EXPECT_EQ(r.status, 412) << r.body;
}

TEST_F(HttpdTest, OnlyTheCommitterConfirmsOrCancelsAConfirmedCommit)
{
    ASSERT_NO_FATAL_FAILURE(start_httpd());
    const std::string alice = login(kAlice);
    const std::string bob = login(kBob);
    ASSERT_FALSE(alice.empty());
    ASSERT_FALSE(bob.empty());

    // Sixty seconds is far more than the requests below take, so the commit stays pending until
    // somebody cancels or confirms it and does not run out in the middle.
    HttpResponse r = call("POST", "/api/v1/changesets", alice,
                          R"({"set":{"root.Network.HostName":"trial"},"confirm_seconds":60})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\"pending\":true"), std::string::npos) << r.body;
    const size_t at = r.body.find("\"id\":\"");
    ASSERT_NE(at, std::string::npos);
    // The searched text is 6 characters long, so the id starts at at + 6; it is 16 characters, as
    // in the made-up id used further down.
    const std::string id = r.body.substr(at + 6, 16);

    // Another user may neither confirm it nor commit a confirmed change set of their own.
    r = call("POST", "/api/v1/changesets/" + id + "/confirm", bob);
    EXPECT_EQ(r.status, 403) << r.body;
    r = call("POST", "/api/v1/changesets/" + id + "/cancel", bob);
    EXPECT_EQ(r.status, 403) << r.body;
    // Bob changes another name than alice did and is still refused with 409: one pending commit
    // blocks a second one whatever names they touch.
    r = call("POST", "/api/v1/changesets", bob,
             R"({"set":{"root.Info.Note":"mine"},"confirm_seconds":60})");
    EXPECT_EQ(r.status, 409) << r.body;
    r = call("POST", "/api/v1/changesets/00000000000000ff/confirm", alice);
    EXPECT_EQ(r.status, 404) << r.body;

    // The committer cancels: the old value is back.
    r = call("POST", "/api/v1/changesets/" + id + "/cancel", alice);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(value_of(call("GET", "/api/v1/values/root.Network.HostName", alice)), "camera-1");
    // Cancelling uses the id up, so a later confirm gets the same 404 as an id that never existed.
    r = call("POST", "/api/v1/changesets/" + id + "/confirm", alice);
    EXPECT_EQ(r.status, 404) << r.body;

    // And confirms a second one: it stays.
    r = call("POST", "/api/v1/changesets", alice,
             R"({"set":{"root.Network.HostName":"kept"},"confirm_seconds":60})");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id2 = r.body.substr(r.body.find("\"id\":\"") + 6, 16);
    r = call("POST", "/api/v1/changesets/" + id2 + "/confirm", alice);
    EXPECT_EQ(r.status, 200) << r.body;
    std::string out;
    EXPECT_EQ(client({"get", "root.Network.HostName"}, &out), 0);
    EXPECT_EQ(out, "kept\n");
}

TEST_F(HttpdTest, EventStreamDeliversChangesAndResumesFromLastEventId)
{
    ASSERT_NO_FATAL_FAILURE(start_httpd());
    const std::string token = login(kGuest);
    ASSERT_FALSE(token.empty());
    // Without a token, or with it in a header of another kind, there is no stream.
    HttpClient anonymous(port_);
    EXPECT_EQ(anonymous.open_stream("/api/v1/events?prefix=root.Network", {}).status, 401);

    // A stream takes its connection for itself, so it gets a client of its own. The pointer lets
    // the test drop this stream further down and start a new one.
    auto events = std::make_unique<HttpClient>(port_);
    HttpResponse head =
        events->open_stream("/api/v1/events?prefix=root.Network&access_token=" + token, {});
    ASSERT_EQ(head.status, 200) << head.body;
    EXPECT_EQ(head.header("content-type"), "text/event-stream");
    const auto bound = h::scaled(std::chrono::seconds(10));
    std::string last_id;
    // The snapshot has to be read to its end before anything is changed; otherwise the next event
    // could be a snapshot value in place of the change. How many values come first does not
    // matter.
    for (;;) {
        auto ev = events->next_event(bound);
        ASSERT_TRUE(ev) << "no snapshot-end";
        last_id = ev->id;
        if (ev->event == "snapshot-end")
            break;
    }
    ASSERT_EQ(client({"set", "root.Network.HostName", "live-1"}), 0);
    auto ev = events->next_event(bound);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->event, "set");
    EXPECT_NE(ev->data.find(R"("name":"root.Network.HostName","value":"live-1","old":"camera-1")"),
              std::string::npos)
        << ev->data;
    // The client ran without --uid, so the change is reported as made by uid 0 and not by guest,
    // who is only watching.
    EXPECT_NE(ev->data.find(R"("origin":{"uid":0)"), std::string::npos) << ev->data;
    // This id belongs to the change to live-1, so a stream resumed from it must begin with what
    // came later.
    last_id = ev->id;

    // Changes made while no stream is open come after a reconnect with Last-Event-ID, without
    // a snapshot.
    events = std::make_unique<HttpClient>(port_);
    // The new client has not opened its stream yet, so live-2 is written while nobody listens.
    // Opening the stream first would only test live delivery again.
    ASSERT_EQ(client({"set", "root.Network.HostName", "live-2"}), 0);
    head = events->open_stream("/api/v1/events?prefix=root.Network&access_token=" + token,
                               {"Last-Event-ID: " + last_id});
    ASSERT_EQ(head.status, 200);
    bool seen = false;
    // Other events may come before the one looked for, but none from a snapshot: that would mean
    // the server had started over and not resumed. If the change never comes, next_event gives
    // nothing within the bound and the test ends.
    while (!seen) {
        ev = events->next_event(bound);
        ASSERT_TRUE(ev) << "the change made while away did not come";
        EXPECT_EQ(ev->data.find("\"snapshot\":true"), std::string::npos) << ev->data;
        seen = ev->event == "set" && ev->data.find("live-2") != std::string::npos;
    }
}

TEST_F(HttpdTest, DescribesTheSchemaAsTheUserSeesIt)
{
    ASSERT_NO_FATAL_FAILURE(start_httpd());
    // Both users may see the entry, and only the write flag differs. It agrees with the write
    // tests, where guest gets 403 for this name.
    const struct {
        vt::e2e::TestUser user;
        const char* access;
    } cases[] = {
        {kAlice, R"("access":{"read":true,"write":true)"},
        {kGuest, R"("access":{"read":true,"write":false)"},
    };
    for (const auto& c : cases) {
        const std::string token = login(c.user);
        ASSERT_FALSE(token.empty());
        HttpResponse r = call("GET", "/api/v1/schema/root.Limits.Percent", token);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_NE(r.body.find(R"("name":"root.Limits.Percent")"), std::string::npos) << r.body;
        EXPECT_NE(r.body.find(c.access), std::string::npos) << c.user.name << ": " << r.body;
    }
    const std::string token = login(kAlice);
    HttpResponse r = call("GET", "/api/v1/schema/root.Nothing.Here", token);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(call("GET", "/api/v1/schema/root.Limits.Percent", "").status, 401);
}

// A back end that does not answer costs a request its bound, not the server: the page, the
// answers from other workers and, once the back end is back, the workers themselves.
TEST_F(HttpdTest, BoundsEachRequestWhenTheBackEndStalls)
{
    ASSERT_NO_FATAL_FAILURE(start_httpd({"--request-timeout", "500"}));
    const std::string token = login(kAlice);
    ASSERT_FALSE(token.empty());
    // SIGSTOP freezes vantreld but leaves its sockets open, so requests hang where a killed
    // process would make them fail at once. Up to SIGCONT the answers are checked with EXPECT
    // only: a failed ASSERT would leave the test with vantreld still stopped.
    ASSERT_EQ(kill(vantreld_->pid(), SIGSTOP), 0);
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        HttpResponse r = call("GET", "/api/v1/values/root.Network.HostName", token);
        EXPECT_EQ(r.status, 504) << r.body;
        // The request timeout is 500 ms; the wider 3 seconds, scaled for slow machines, leave room
        // for load and still catch a request that hangs.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, h::scaled(std::chrono::seconds(3)));
    }
    EXPECT_EQ(http_->request("GET", "/").status, 200);
    ASSERT_EQ(kill(vantreld_->pid(), SIGCONT), 0);
    // The request is repeated because a worker may need a moment after SIGCONT; one try could
    // still meet a 504.
    EXPECT_TRUE(h::wait_until(
        [&] { return call("GET", "/api/v1/values/root.Network.HostName", token).status == 200; },
        std::chrono::seconds(30), "a worker answering again"));
}

// The front cannot start a root process again: when a worker or the event process ends, the
// server stops with a failure for the service manager to start it again.
TEST_F(HttpdTest, StopsWithAFailureWhenARootProcessEnds)
{
    ASSERT_NO_FATAL_FAILURE(start_httpd());
    // Linux lists the children that a thread has started in this file, separated by blanks. The
    // main thread's id equals the process id, hence the same number twice.
    const std::string path = "/proc/" + std::to_string(httpd_->pid()) + "/task/" +
                             std::to_string(httpd_->pid()) + "/children";
    std::istringstream children(h::read_file(path));
    pid_t worker = 0;
    ASSERT_TRUE(children >> worker) << path;
    ASSERT_EQ(kill(worker, SIGKILL), 0);
    // The server has to end by itself with status 1 after one child is killed; a status of 0 would
    // look like a wanted stop.
    EXPECT_EQ(httpd_->wait(h::scaled(std::chrono::seconds(10))), 1);
    EXPECT_NE(httpd_->output().find("ended (signal 9): stopping"), std::string::npos)
        << httpd_->output();
    // The process has ended and its status is taken, so it is dropped here and httpd_ is null from
    // now on.
    httpd_.reset();
}

// HTTPS through libmicrohttpd's GnuTLS with a certificate made for the test, and a TLS client of
// its own (openssl s_client).
TEST_F(HttpdTest, ServesHttpsWithTheGivenCertificate)
{
    // The certificate is signed with its own key, so the same file can serve as the CA for the
    // client below. Without -nodes openssl would ask for a passphrase.
    const h::RunResult made = h::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048",
                                      "-nodes", "-keyout", dir_ + "/key.pem", "-out",
                                      dir_ + "/cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1"});
    ASSERT_EQ(made.status, 0) << made.output;
    ASSERT_NO_FATAL_FAILURE(
        start_httpd({"--tls-cert", dir_ + "/cert.pem", "--tls-key", dir_ + "/key.pem"}));
    EXPECT_NE(httpd_->output().find("(TLS)"), std::string::npos) << httpd_->output();
    // HTTP/1.0 without keep-alive makes the server close the connection after the answer, which
    // lets s_client end before its time limit.
    const std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // With -verify_return_error the handshake fails unless the server shows a certificate that
    // cert.pem vouches for, so a page in the output also proves that the right certificate was
    // used.
    const h::RunResult r =
        h::run({"/usr/bin/openssl", "s_client", "-quiet", "-verify_return_error", "-CAfile",
                dir_ + "/cert.pem", "-connect", "127.0.0.1:" + std::to_string(port_)},
               {}, &request, h::scaled(std::chrono::seconds(20)));
    EXPECT_NE(r.output.find(" 200 OK"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("<!doctype html><title>device</title>"), std::string::npos) << r.output;
    // Plain HTTP on the TLS port gets no page.
    EXPECT_NE(http_->request("GET", "/", {}, "", h::scaled(std::chrono::seconds(5))).status, 200);
}
