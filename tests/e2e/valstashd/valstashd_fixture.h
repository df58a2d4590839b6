// A valstashd started in the test sandbox on the library's fixed cache socket, with a private
// bus and the example service on it, a mapping file that declares what the tests reach (the
// service forwards nothing else), plus mapping-model records that point at that service.
#pragma once

#include "harness/example_service.h"

#include "harness/dbus_session.h"
#include "harness/process.h"

#include <vantrel/cache.h>
#include <vantrel/mapping.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vt::test {

// The outcome of one library call.
struct Outcome {
    bool ok = false;
    int code = 0;     // the error's code when !ok
    std::string text; // the value read, or the error's message
};

class ValstashdTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The mapping file written to the system mapping directory before valstashd starts. The
    // default declares every target of the model records below, open to everybody.
    virtual std::string mapping_file() const;
    // The fixture's declarations plus root.Other.HostName, the HostName property of service on
    // the example object (readable and writable by everybody).
    std::string mapping_file_with_other_host_name(const char* service) const;
    static std::string mapping_path();

    // (Re)starts valstashd with extra arguments; success once it says READY=1 (it serves), else
    // why not (it ended, with its status and output, or the bound passed).
    ::testing::AssertionResult start_daemon(std::vector<std::string> extra = {});

    Mapping* add_property(const char* name, ValueType* type, bool cacheable = false,
                          const char* service = kExampleName, const char* object = kExamplePath,
                          const char* interface = kExampleInterface);
    Mapping* add_entry(const char* name, ValueType* type);

    static Outcome get(Mapping* m);
    static Outcome set(Mapping* m, const char* value, Method* sync = nullptr);
    static Outcome get_entry(Mapping* m, int instance);
    static Outcome set_entry(Mapping* m, int instance, const char* value);
    Outcome list(std::vector<int>* numbers);
    Outcome create(int instance, int* created);
    Outcome remove(int instance);
    static Outcome sync();

    // Repeats fn until it returns true or timeout (scaled, harness/timeouts.h) passes; the
    // failure says so.
    static ::testing::AssertionResult
    eventually(const std::function<bool()>& fn,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

    std::unique_ptr<vt::harness::DbusSession> bus;
    std::unique_ptr<ExampleService> example;
    std::unique_ptr<vt::harness::Process> daemon;
    Node* root = nullptr;
    Node* group = nullptr;
    Node* dyn = nullptr;
    MappingData* data = nullptr;
};

// Runs fn on a thread of its own whose effective uid and gid are uid and gid: the credentials a
// peer of the cache socket is known by, and whose supplementary groups are groups. False when
// the sandbox cannot change identities.
bool run_as(unsigned uid, unsigned gid, const std::function<void()>& fn,
            std::vector<unsigned> groups = {});

// A raw client of the cache socket, for bytes the library never sends.
class RawCacheClient {
  public:
    RawCacheClient();
    ~RawCacheClient();
    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    // One whole message (length field included); false on end of stream or timeout.
    bool receive(std::string* message, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True when the service closed the connection within timeout.
    bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Bytes sent that the service has not read yet (-1 when that cannot be told).
    size_t unread() const;

  private:
    int fd_ = -1;
};

} // namespace vt::test
