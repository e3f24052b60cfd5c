// The despatch client against the real sandbox over sockets: addresses, headers, bodies, caps and failures.
#include <gtest/gtest.h>

#include <limits>

#include "frame/reply.h"
#include "frame/settings.h"
#include "guides/despatch_client.h"
#include "tests/guias_cliente/entorno.h"
#include "tests/support/sandbox.h"

using nlohmann::json;

namespace {

const std::string& tokenGre() {
    static const std::string t = guiastest::greToken();
    return t;
}

class DespatchClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sandbox = new qztest::Sandbox;
        ASSERT_TRUE(sandbox->start("/dev/null", {"--token-gre", tokenGre()}));
    }
    static void TearDownTestSuite() {
        sandbox->stop();
        delete sandbox;
        sandbox = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(sandbox, nullptr);
        sandbox->reset();
        qz::overrideSetting("gre_send_url", sandbox->baseUrl() + "/api/v1/despatch/send");
    }
    void TearDown() override { qz::overrideSetting("gre_send_url", ""); }

    static json despatch() {
        return qztest::completeDespatch();
    }
    static json lastLog() {
        json log = sandbox->log();
        return log.empty() ? json::object() : log.back();
    }

    static qztest::Sandbox* sandbox;
};
qztest::Sandbox* DespatchClient::sandbox = nullptr;

TEST_F(DespatchClient, OperationsReachTheirAddressWithTheBearerToken) {
    auto sent = qz::apisRequest("POST", "send", "  " + tokenGre() + "\n", despatch());
    ASSERT_EQ(sent.status, 200) << sent.error;
    const std::string ticket = json::parse(sent.body)["sunatResponse"]["ticket"];

    struct Case {
        const char* name;
        const char* method;
        std::string path;
        bool withBody;
        const char* wantPath;
        const char* wantQuery;
    } cases[] = {
        {"send", "POST", "send", true, "/api/v1/despatch/send", ""},
        {"leading slash", "POST", "/send", true, "/api/v1/despatch/send", ""},
        {"status", "GET", "status?ticket=" + ticket + "&ruc=20555000123", false, "/api/v1/despatch/status",
         nullptr},
        {"pdf", "POST", "pdf", true, "/api/v1/despatch/pdf", ""},
        {"xml", "POST", "//xml", true, "/api/v1/despatch/xml", ""},
    };
    for (const auto& c : cases) {
        const size_t before = sandbox->log().size();  // a reset would forget the ticket
        auto got = qz::apisRequest(c.method, c.path, tokenGre(),
                                   c.withBody ? std::optional<qz::Value>(despatch()) : std::nullopt);
        EXPECT_EQ(got.status, 200) << c.name << ": " << got.error;
        EXPECT_TRUE(got.error.empty()) << c.name;
        ASSERT_EQ(sandbox->log().size(), before + 1) << c.name;  // one attempt, nothing more
        json entry = lastLog();
        EXPECT_EQ(entry["method"], c.method) << c.name;
        EXPECT_EQ(entry["path"], c.wantPath) << c.name;
        if (c.wantQuery) {
            EXPECT_EQ(entry["query"], c.wantQuery) << c.name;
        }
        EXPECT_EQ(entry["authorization"], "matched") << c.name;  // trimmed token, bearer form
        EXPECT_EQ(entry["accept"], "application/json") << c.name;
        // Only a call with a body says it carries JSON.
        EXPECT_EQ(entry["content_type"], c.withBody ? "application/json" : "") << c.name;
        if (c.withBody) {
            EXPECT_EQ(json::parse(std::string(entry["body"])), despatch()) << c.name;
        }
    }
}

TEST_F(DespatchClient, StatusOfTheTicketNamesTheGuide) {
    auto sent = qz::apisRequest("POST", "send", tokenGre(), despatch());
    ASSERT_EQ(sent.status, 200) << sent.error;
    json answer = json::parse(sent.body);
    EXPECT_TRUE(answer.contains("xml"));
    auto status = qz::apisRequest(
        "GET", "status?ticket=" + std::string(answer["sunatResponse"]["ticket"]) + "&ruc=20555000123", tokenGre(),
        std::nullopt);
    ASSERT_EQ(status.status, 200) << status.error;
    EXPECT_EQ(json::parse(status.body)["sunatResponse"]["cdrResponse"]["id"], "T001-12");
}

TEST_F(DespatchClient, BodyKeysGoInAscendingOrder) {
    qz::Value body{{"zeta", 1}, {"serie", "T001"}, {"correlativo", "5"}, {"alfa", {{"y", 2}, {"b", 1}}}};
    ASSERT_EQ(qz::apisRequest("POST", "pdf", tokenGre(), body).status, 200);
    EXPECT_EQ(lastLog()["body"], R"({"alfa":{"b":1,"y":2},"correlativo":"5","serie":"T001","zeta":1})");
}

TEST_F(DespatchClient, BodyJSONCannotCarryIsNeverSent) {
    const size_t before = sandbox->log().size();
    qz::Value body = qztest::completeDespatch();
    body["envio"]["pesoTotal"] = std::numeric_limits<double>::infinity();
    auto got = qz::apisRequest("POST", "send", tokenGre(), body);
    EXPECT_EQ(got.status, 0);
    EXPECT_FALSE(got.error.empty());
    EXPECT_EQ(sandbox->log().size(), before) << "no empty POST goes out";
}

TEST_F(DespatchClient, RefusalsComeBackAsStatusNotError) {
    struct Case {
        const char* name;
        json failure;  // null: send with a wrong token instead
        int want;
    } cases[] = {
        {"wrong token", nullptr, 401},
        {"server error", {{"target", "send"}, {"status", 500}}, 500},
        {"unknown ticket", nullptr, 404},
    };
    for (const auto& c : cases) {
        sandbox->reset();
        if (c.failure.is_object()) sandbox->control("/__sandbox/failure", c.failure);
        std::string path = c.want == 404 ? "status?ticket=no-existe&ruc=20555000123" : "send";
        std::string token = c.want == 401 ? guiastest::greToken("20555000123", 200) : tokenGre();
        auto got = qz::apisRequest(c.want == 404 ? "GET" : "POST", path, token,
                                   c.want == 404 ? std::nullopt : std::optional<qz::Value>(despatch()));
        EXPECT_EQ(got.status, c.want) << c.name;
        EXPECT_TRUE(got.error.empty()) << c.name << ": " << got.error;
        EXPECT_FALSE(got.body.empty()) << c.name;
    }
}

TEST_F(DespatchClient, LongAnswerIsCutAtEightMiBWithoutError) {
    sandbox->control("/__sandbox/failure", {{"target", "pdf"}, {"pad_bytes", (8 << 20) + 4096}});
    auto got = qz::apisRequest("POST", "pdf", tokenGre(), despatch());
    EXPECT_EQ(got.status, 200);
    EXPECT_TRUE(got.error.empty()) << got.error;
    EXPECT_EQ(got.body.size(), qz::kApisMaxRespuesta);
    EXPECT_EQ(got.body.find_first_not_of(' '), std::string::npos);  // only the padding came
}

TEST_F(DespatchClient, TransportFailuresGiveStatusZeroAndNeverTheToken) {
    // An answer cut short by the server is a failure, never a complete document.
    sandbox->control("/__sandbox/failure", {{"target", "xml"}, {"truncated", true}});
    auto cut = qz::apisRequest("POST", "xml", tokenGre(), despatch());
    EXPECT_EQ(cut.status, 0);
    EXPECT_FALSE(cut.error.empty());

    // Nothing listens there any more.
    qztest::Sandbox gone;
    ASSERT_TRUE(gone.start());
    const std::string address = gone.baseUrl();
    gone.stop();
    qz::overrideSetting("gre_send_url", address + "/api/v1/despatch/send");
    auto refused = qz::apisRequest("POST", "send", tokenGre(), despatch());
    EXPECT_EQ(refused.status, 0);
    EXPECT_TRUE(refused.body.empty());
    ASSERT_FALSE(refused.error.empty());
    EXPECT_EQ(refused.error.find(tokenGre()), std::string::npos);
    EXPECT_EQ(cut.error.find(tokenGre()), std::string::npos);
}

TEST_F(DespatchClient, TokenCountsAsConfiguredFromTwentyCharacters) {
    EXPECT_FALSE(qz::greTokenConfigurado(std::string(19, 'a')));
    EXPECT_FALSE(qz::greTokenConfigurado("  " + std::string(19, 'a') + "  "));
    EXPECT_TRUE(qz::greTokenConfigurado(std::string(20, 'a')));
}

TEST_F(DespatchClient, DefaultReferencesReachTheRealClient) {
    qz::apisRequestRef() = [](std::string_view, std::string_view, std::string_view, const std::optional<qz::Value>&) {
        return qz::ApisRespuesta{"sustituto", 299, ""};
    };
    EXPECT_EQ(qz::apisRequestRef()("POST", "send", tokenGre(), std::nullopt).status, 299);
    qz::restaurarReferenciasDespatch();
    EXPECT_EQ(qz::apisRequestRef()("POST", "send", tokenGre(), despatch()).status, 200);
    EXPECT_EQ(lastLog()["path"], "/api/v1/despatch/send");
}

}  // namespace
