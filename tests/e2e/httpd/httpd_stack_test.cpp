// vantrel-httpd over the whole stack: a private dbus-daemon with the example configuration
// service, the real valstashd in front of it, the real vantreld, and a mapping file that moves
// root.Example to the example service. A mapped name is read, written and watched over HTTP as
// a legacy one is, and a mapped integer out of its range, which the back end corrects, is told
// from a refused value.
#include "httpd_fixture.h"

#include "harness/dbus_session.h"
#include "harness/example_service.h"
#include "harness/sandbox.h"
#include "harness/timeouts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace h = vt::harness;
using vt::e2e::kAlice;
using vt::harness::HttpResponse;

namespace {

std::string mapping_file()
{
    const std::string target = std::string("dbus=\"") + vt::test::kExampleName + "\" object=\"" +
                               vt::test::kExamplePath + "\" interface=\"" +
                               vt::test::kExampleInterface + "\"";
    return "<mappings>\n<group name=\"root.Example\">\n"
           "<parameter name=\"Port\"><property " +
           target +
           " name=\"Port\"><type type=\"int\"/></property><legacyoptions>"
           "<legacyoption name=\"accessControl\" value=\":3\"/>"
           "<legacyoption name=\"type\" value=\"int:min=1,max=65535\"/>"
           "</legacyoptions></parameter>\n"
           "</group>\n</mappings>\n";
}

class HttpdStackTest : public vt::e2e::HttpdTest {
  protected:
    void SetUp() override
    {
        HttpdTest::SetUp();
        if (HasFatalFailure())
            return;
        h::write_file(mapping_path(), mapping_file());
        bus_ = std::make_unique<h::DbusSession>();
        ASSERT_TRUE(bus_->ready()) << bus_->error();
        example_ = std::make_unique<vt::test::ExampleService>(bus_->address());
        ASSERT_TRUE(example_->ready());
        valstashd_ = h::Process::start_daemon({h::binary_path("valstashd")}, {bus_->env()});
        ASSERT_TRUE(valstashd_);
        ASSERT_TRUE(valstashd_->wait_ready());
    }
    void TearDown() override
    {
        stop_httpd();
        valstashd_.reset();
        example_.reset();
        bus_.reset();
        std::filesystem::remove(mapping_path());
        HttpdTest::TearDown();
    }
    static std::string mapping_path() { return std::string(h::kUsrMappingDir) + "/example.xml"; }

    std::unique_ptr<h::DbusSession> bus_;
    std::unique_ptr<vt::test::ExampleService> example_;
    std::unique_ptr<h::Process> valstashd_;
};

} // namespace

TEST_F(HttpdStackTest, MappedNamesAreReadWrittenAndCorrectedOverHttp)
{
    ASSERT_NO_FATAL_FAILURE(start_httpd());
    const std::string token = login(kAlice);
    ASSERT_FALSE(token.empty());

    HttpResponse r = call("GET", "/api/v1/values/root.Example.Port", token);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(R"("value":"80")"), std::string::npos) << r.body;

    const struct {
        const char* body;
        int status;
        const char* answer; // a part of the body
    } writes[] = {
        {R"({"value":"8080"})", 200,
         R"({"name":"root.Example.Port","value":"8080","corrected":false})"},
        {R"({"value":"70000"})", 200,
         R"({"name":"root.Example.Port","value":"65535","corrected":true})"},
        {R"({"value":"eighty"})", 422, R"("code":"value")"},
    };
    for (const auto& w : writes) {
        r = call("PUT", "/api/v1/values/root.Example.Port", token, w.body);
        EXPECT_EQ(r.status, w.status) << w.body << ": " << r.body;
        EXPECT_NE(r.body.find(w.answer), std::string::npos) << w.body << ": " << r.body;
    }
    std::string out;
    EXPECT_EQ(client({"get", "root.Example.Port"}, &out), 0);
    EXPECT_EQ(out, "65535\n");
}
