// Test environment of the gateway suite: a throw-away PostgreSQL cluster, test tables, and
// gateways served in-process over real sockets, with a small HTTP client.
#pragma once
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "localdb/gateway/gateway_server.h"
#include "tests/support/jwt.h"

namespace gwtest {

// The suite's JWT secret, and its project key: a token of role anon signed with it.
inline const std::string kJwtSecret = "secreto-de-la-suite-del-gateway-0123456789";
inline const std::string kApiKey = qztest::firmarJwt(R"({"role":"anon","iss":"quirsola"})", kJwtSecret);
// The same project's keys of the current form.
inline const std::string kPublishableKey = "sb_publishable_suite-del-gateway-0123456789abcdef";
inline const std::string kSecretKey = "sb_secret_suite-del-gateway-0123456789abcdef";

struct Reply {
    int status = 0;
    std::string body;
    httplib::Headers headers;
    std::string header(const std::string& name) const;
    nlohmann::json json() const;
};

// A gateway running on its own thread until destroyed.
class RunningGateway {
public:
    explicit RunningGateway(qzrest::GatewayOptions opt);
    ~RunningGateway();
    int port() const { return port_; }
    unsigned long catalogLoads() const { return server_->catalogLoads(); }
    bool ok() const { return port_ > 0; }

private:
    std::unique_ptr<qzrest::GatewayServer> server_;
    std::thread thread_;
    int port_ = 0;
};

class GatewayEnv : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
    static GatewayEnv& get();
    bool ready() const { return error_.empty() && main_; }
    const std::string& error() const { return error_; }

    // Runs SQL as the cluster's superuser; returns the error text, empty on success.
    std::string sql(const std::string& statements);
    qzrest::GatewayOptions options() const;  // plain HTTP, any port, the suite's key and role
    RunningGateway& gateway() { return *main_; }
    const std::string& dir() const { return dir_; }

private:
    std::string start();

    std::once_flag once_;
    std::string error_;
    std::string dir_;
    int pgPort_ = 0;
    std::string superConn_, restConn_;
    std::unique_ptr<RunningGateway> main_;
    bool clusterStarted_ = false;
};

// Base of the suites that need the database: fails the test when the cluster could not be made.
class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(GatewayEnv::get().ready()) << GatewayEnv::get().error(); }
};

struct CallOptions {
    httplib::Headers headers;
    bool withKey = true;
    int port = 0;            // 0: the suite's gateway
    std::string caFile;      // set: HTTPS verified against this CA
};

Reply call(const std::string& method, const std::string& path, const std::string& body = "", const CallOptions& o = {});
Reply call(const std::string& method, const std::string& path, const std::string& body, httplib::Headers headers);

}  // namespace gwtest
