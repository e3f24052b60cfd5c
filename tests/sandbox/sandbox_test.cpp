// quirsola-sandbox over real sockets: the stand-in services, their failure modes and the control API.
#include <httplib.h>
#include <zip.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sandbox_process.h"
#include "tests/support/sandbox.h"

using nlohmann::json;
using sandboxtest::SandboxProcess;

namespace {

const std::string kGre = "token-gre-de-prueba-0123456789";
const std::string kPadron = "token-padron-de-prueba-0123456789";

struct ZipEntry {
    std::string name, bytes;
};

std::vector<ZipEntry> unzip(const std::string& bytes) {
    std::vector<ZipEntry> out;
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
    if (!za) {
        if (src) zip_source_free(src);
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, i, 0, &st);
        zip_file_t* f = zip_fopen_index(za, i, 0);
        std::string data(st.size, '\0');
        zip_fread(f, data.data(), st.size);
        zip_fclose(f);
        out.push_back({st.name, data});
    }
    zip_close(za);
    return out;
}

std::string b64decode(const std::string& s) {
    std::string out;
    int val = 0, bits = -8;
    for (unsigned char c : s) {
        int d = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
              : c == '+' ? 62 : c == '/' ? 63 : -1;
        if (d < 0) break;
        val = (val << 6) + d;
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((val >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

class Sandbox : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixtures = sandboxtest::makeTempDir("qzsandbox");
        std::filesystem::copy(QZ_SOURCE_DIR "/devservices/fixtures", fixtures, std::filesystem::copy_options::recursive);
        proc = new SandboxProcess({"--port", "0", "--plain-http", "--fixtures", fixtures, "--token-gre", kGre,
                                   "--token-padron", kPadron});
    }
    static void TearDownTestSuite() {
        delete proc;
        std::error_code ec;
        std::filesystem::remove_all(fixtures, ec);
    }
    void SetUp() override {
        ASSERT_GT(proc->port(), 0) << "quirsola-sandbox did not start (is it built?): " << proc->readyLine();
        auto r = client().Post("/__sandbox/reset", "", "application/json");
        ASSERT_TRUE(r);
    }
    httplib::Client client() {
        httplib::Client c("127.0.0.1", proc->port());
        c.set_read_timeout(10, 0);
        return c;
    }
    httplib::Headers bearer(const std::string& t) {
        return {{"Authorization", "Bearer " + t}, {"User-Agent", "QUIRSOLA-Business-Suite/2026.12.55"},
                {"Accept", "application/json"}};
    }
    void control(const std::string& path, const json& body) {
        auto r = client().Post(path, body.dump(), "application/json");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
    }
    json log() {
        auto r = client().Get("/__sandbox/log");
        if (!r) return json::array();
        return json::parse(r->body)["requests"];
    }

    static inline std::string fixtures;
    static inline SandboxProcess* proc = nullptr;
};

TEST_F(Sandbox, LooksUpRucAndDniWithTheBearerToken) {
    auto c = client();
    auto ruc = c.Get("/api/v1/ruc/20601234567", bearer(kPadron));
    ASSERT_TRUE(ruc);
    EXPECT_EQ(ruc->status, 200);
    EXPECT_EQ(json::parse(ruc->body)["razonSocial"], "FRIO ANDINO S.A.C.");
    auto dni = c.Get("/api/v1/dni/41234567", bearer(kPadron));
    ASSERT_TRUE(dni);
    EXPECT_EQ(json::parse(dni->body)["apellidoMaterno"], "");
    auto unknown = c.Get("/api/v1/ruc/20999999999", bearer(kPadron));
    EXPECT_EQ(unknown->status, 404);
    auto query = c.Get("/api/v1/dni/45678901?token=" + kPadron, httplib::Headers{{"User-Agent", "curl"}});
    EXPECT_EQ(query->status, 200);
    auto wrong = c.Get("/api/v1/ruc/20601234567", bearer("otro"));
    EXPECT_EQ(wrong->status, 401);
    auto none = c.Get("/api/v1/ruc/20601234567");
    EXPECT_EQ(none->status, 401);
    auto shortDoc = c.Get("/api/v1/ruc/2060123456", bearer(kPadron));
    EXPECT_EQ(shortDoc->status, 404);

    json entries = log();
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_EQ(entries[0]["method"], "GET");
    EXPECT_EQ(entries[0]["path"], "/api/v1/ruc/20601234567");
    EXPECT_EQ(entries[0]["user_agent"], "QUIRSOLA-Business-Suite/2026.12.55");
    EXPECT_EQ(entries[0]["accept"], "application/json");
    EXPECT_EQ(entries[0]["authorization"], "matched");
    EXPECT_EQ(entries[3]["query"], "token=***");
    EXPECT_EQ(entries[3]["authorization"], "matched");
    EXPECT_EQ(entries[4]["authorization"], "mismatch");
    EXPECT_EQ(entries[5]["authorization"], "absent");
    EXPECT_EQ(entries[6]["path"], "/api/v1/ruc/2060123456");
    EXPECT_EQ(log().dump().find(kPadron), std::string::npos);
}

TEST_F(Sandbox, ControlledAnswersAndFailures) {
    auto c = client();
    control("/__sandbox/answer", {{"document", "20601234567"}, {"answer", {{"data", {{"ruc", "20601234567"}, {"razonSocial", "OTRO NOMBRE"}}}}}});
    auto set = c.Get("/api/v1/ruc/20601234567", bearer(kPadron));
    EXPECT_EQ(json::parse(set->body)["data"]["razonSocial"], "OTRO NOMBRE");

    control("/__sandbox/failure", {{"target", "20509876543"}, {"status", 503}});
    EXPECT_EQ(c.Get("/api/v1/ruc/20509876543", bearer(kPadron))->status, 503);
    EXPECT_EQ(c.Get("/api/v1/ruc/20555000123", bearer(kPadron))->status, 200);  // only that document

    control("/__sandbox/failure", {{"target", "dni"}, {"invalid_json", true}});
    auto bad = c.Get("/api/v1/dni/45678901", bearer(kPadron));
    EXPECT_EQ(bad->status, 200);
    EXPECT_TRUE(json::parse(bad->body, nullptr, false).is_discarded());

    control("/__sandbox/failure", {{"target", "20555000123"}, {"other_document", "20100070970"}});
    EXPECT_EQ(json::parse(c.Get("/api/v1/ruc/20555000123", bearer(kPadron))->body)["ruc"], "20100070970");

    control("/__sandbox/failure", {{"target", "20498765432"}, {"delay_ms", 300}});
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.Get("/api/v1/ruc/20498765432", bearer(kPadron))->status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));

    control("/__sandbox/failure", {{"target", "10456789012"}, {"truncated", true}});
    auto cut = c.Get("/api/v1/ruc/10456789012", bearer(kPadron));
    EXPECT_TRUE(!cut || json::parse(cut->body, nullptr, false).is_discarded());

    control("/__sandbox/reset", json::object());
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(json::parse(c.Get("/api/v1/ruc/20601234567", bearer(kPadron))->body)["razonSocial"], "FRIO ANDINO S.A.C.");
    EXPECT_EQ(c.Get("/api/v1/ruc/20509876543", bearer(kPadron))->status, 200);
}

TEST_F(Sandbox, DespatchSendStatusAndDocuments) {
    auto c = client();
    json despatch = qztest::completeDespatch();
    EXPECT_EQ(c.Post("/api/v1/despatch/send", bearer("malo"), despatch.dump(), "application/json")->status, 401);
    auto sent = c.Post("/api/v1/despatch/send", bearer(kGre), despatch.dump(), "application/json");
    ASSERT_EQ(sent->status, 200) << sent->body;
    json answer = json::parse(sent->body);
    std::string ticket = answer["sunatResponse"]["ticket"];
    ASSERT_FALSE(ticket.empty());
    EXPECT_NE(answer["xml"].get<std::string>().find("<cbc:ID>T001-12</cbc:ID>"), std::string::npos);

    control("/__sandbox/failure", {{"target", "status"}, {"processing", 1}});
    auto busy = c.Get("/api/v1/despatch/status?ticket=" + ticket + "&ruc=20555000123", bearer(kGre));
    EXPECT_EQ(json::parse(busy->body)["sunatResponse"]["error"]["code"], "98");
    auto done = c.Get("/api/v1/despatch/status?ticket=" + ticket + "&ruc=20555000123", bearer(kGre));
    json status = json::parse(done->body);
    auto entries = unzip(b64decode(status["sunatResponse"]["cdrZip"]));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "R-20555000123-09-T001-12.xml");
    EXPECT_NE(entries[0].bytes.find("<cbc:ResponseCode>0</cbc:ResponseCode>"), std::string::npos);
    EXPECT_EQ(c.Get("/api/v1/despatch/status?ticket=desconocido&ruc=20555000123", bearer(kGre))->status, 404);

    auto pdf = c.Post("/api/v1/despatch/pdf", bearer(kGre), despatch.dump(), "application/json");
    EXPECT_TRUE(pdf->body.starts_with("%PDF-"));
    EXPECT_GT(pdf->body.size(), 1000u);
    EXPECT_NE(pdf->body.find("%%EOF"), std::string::npos);
    auto xml = c.Post("/api/v1/despatch/xml", bearer(kGre), despatch.dump(), "application/json");
    EXPECT_NE(xml->body.find("<cbc:ID schemeID=\"6\">20555000123</cbc:ID>"), std::string::npos);
    auto companies = c.Get("/api/v1/companies", bearer(kGre));
    EXPECT_NE(companies->body.find("20555000123"), std::string::npos);

    json entriesLog = log();
    ASSERT_EQ(entriesLog.size(), 8u);
    EXPECT_EQ(entriesLog[1]["content_type"], "application/json");
    EXPECT_EQ(entriesLog[2]["query"], "ticket=" + ticket + "&ruc=20555000123");
    EXPECT_EQ(entriesLog[2]["content_type"], "");
}

// The despatch stand-in refuses what the public service refuses: a 400 listing {message, field}
// for a JSON it cannot take, a 200 with success false for a guide SUNAT refuses.
TEST_F(Sandbox, DespatchRefusals) {
    auto c = client();
    auto con = [](const char* pointer, json v) {
        json d = qztest::completeDespatch();
        d[json::json_pointer(pointer)] = std::move(v);
        return d;
    };
    struct Case {
        const char* name;
        std::string body;
        const char* field;  // "" = accepted
    } cases[] = {
        {"complete", qztest::completeDespatch().dump(), ""},
        {"not JSON", "{\"serie\":", ""},
        {"version 2.1", con("/version", "2.1").dump(), "version"},
        {"reason outside catalogue 20", con("/envio/codTraslado", "10").dump(), "envio.codTraslado"},
        {"mode outside catalogue 18", con("/envio/modTraslado", "03").dump(), "envio.modTraslado"},
        {"empty departure ubigeo", con("/envio/partida/ubigueo", "").dump(), "envio.partida.ubigueo"},
        {"unit outside catalogue 03", con("/details/0/unidad", "BOLSA").dump(), "details.0.unidad"},
        {"no details", con("/details", json::array()).dump(), "details"},
        {"address of 101 characters", con("/envio/llegada/direccion", std::string(101, 'A')).dump(), "envio.llegada.direccion"},
        {"item code of 17", con("/details/0/codigo", std::string(17, 'C')).dump(), "details.0.codigo"},
        {"recipient document of 10", con("/destinatario/numDoc", "2060123456").dump(), "destinatario.numDoc"},
    };
    for (const auto& k : cases) {
        auto res = c.Post("/api/v1/despatch/send", bearer(kGre), k.body, "application/json");
        ASSERT_TRUE(res) << k.name;
        if (std::string(k.name) == "complete") {
            EXPECT_EQ(res->status, 200) << k.name << " " << res->body;
            continue;
        }
        EXPECT_EQ(res->status, 400) << k.name;
        json errors = json::parse(res->body, nullptr, false);
        ASSERT_TRUE(errors.is_array() && !errors.empty()) << k.name << " " << res->body;
        EXPECT_EQ(errors[0]["field"], k.field) << k.name;
        EXPECT_TRUE(errors[0]["message"].is_string()) << k.name;
    }

    control("/__sandbox/failure", {{"target", "send:T001-12"}, {"refuse_code", "2335"}, {"refuse_message", "rechazada"}});
    auto refused = c.Post("/api/v1/despatch/send", bearer(kGre), con("/correlativo", "0012").dump(), "application/json");
    EXPECT_EQ(refused->status, 200);
    EXPECT_EQ(json::parse(refused->body)["sunatResponse"],
              (json{{"success", false}, {"error", {{"code", "2335"}, {"message", "rechazada"}}}}));
    auto other = c.Post("/api/v1/despatch/send", bearer(kGre), con("/correlativo", "13").dump(), "application/json");
    EXPECT_TRUE(json::parse(other->body)["sunatResponse"]["success"].get<bool>()) << "only T001-12 is scripted";
    auto sends = json::parse(c.Get("/__sandbox/log")->body)["sends"];
    EXPECT_EQ(sends, 13) << "every send is counted, refused or not";
}

// Past the service's own checks, SUNAT refuses a guide whose district is not in catalogue 13 or
// whose transfer starts before its issue date (and one without weight, description or quantity):
// a 200 whose sunatResponse says success false with SUNAT's code, and no ticket.
TEST_F(Sandbox, SunatRefusesDistrictsDatesAndEmptyItems) {
    auto c = client();
    auto con = [](std::initializer_list<std::pair<const char*, json>> changes) {
        json d = qztest::completeDespatch();
        d["envio"]["fecTraslado"] = "2026-12-14T00:00:00-05:00";
        d["envio"]["pesoTotal"] = 10;
        for (const auto& [pointer, v] : changes) d[json::json_pointer(pointer)] = v;
        return d;
    };
    struct Case {
        const char* name;
        json despatch;
        const char* code;  // "" = a ticket
    } cases[] = {
        {"complete, transfer on the issue date", con({}), ""},
        {"last district of the list", con({{"/envio/llegada/ubigueo", "250401"}, {"/correlativo", "77"}}), ""},
        {"arrival district 999999", con({{"/envio/llegada/ubigueo", "999999"}}), "3368"},
        {"departure district 000000", con({{"/envio/partida/ubigueo", "000000"}}), "3363"},
        {"departure district 150145", con({{"/envio/partida/ubigueo", "150145"}}), "3363"},
        {"transfer the day before the issue", con({{"/envio/fecTraslado", "2026-12-13T00:00:00-05:00"}}), "3343"},
        {"weight 0", con({{"/envio/pesoTotal", 0}}), "2523"},
        {"blank description", con({{"/details/0/descripcion", " "}}), "2781"},
        {"quantity 0", con({{"/details/0/cantidad", 0}}), "2780"},
        {"negative quantity as text", con({{"/details/0/cantidad", "-1"}}), "2780"},
    };
    for (const auto& k : cases) {
        auto res = c.Post("/api/v1/despatch/send", bearer(kGre), k.despatch.dump(), "application/json");
        ASSERT_TRUE(res) << k.name;
        EXPECT_EQ(res->status, 200) << k.name << " " << res->body;
        json answer = json::parse(res->body, nullptr, false);
        if (std::string(k.code).empty()) {
            EXPECT_FALSE(answer["sunatResponse"]["ticket"].get<std::string>().empty()) << k.name << " " << res->body;
            continue;
        }
        EXPECT_FALSE(answer.contains("ticket")) << k.name;
        EXPECT_EQ(answer["sunatResponse"]["success"], false) << k.name;
        EXPECT_FALSE(answer["sunatResponse"].contains("ticket")) << k.name;
        EXPECT_EQ(answer["sunatResponse"]["error"]["code"], k.code) << k.name << " " << res->body;
        EXPECT_TRUE(answer["sunatResponse"]["error"]["message"].is_string()) << k.name;
    }
}

// SUNAT keeps one document per number: a number it accepted is refused from then on (1033, naming
// the document), while one the service refused with a 4xx, or whose CDR refuses it, may be sent
// again; a test may ask for a number to be taken again.
TEST_F(Sandbox, UnNumeroAceptadoNoSeRecibeDosVeces) {
    auto c = client();
    auto enviar = [&](const char* correlativo) {
        json d = qztest::completeDespatch();
        d["correlativo"] = correlativo;
        auto res = c.Post("/api/v1/despatch/send", bearer(kGre), d.dump(), "application/json");
        return res ? json::parse(res->body, nullptr, false) : json();
    };
    auto tieneTicket = [](const json& a) {
        return a.is_object() && a.contains("sunatResponse") && a["sunatResponse"].is_object() &&
               !a["sunatResponse"].value("ticket", "").empty();
    };
    ASSERT_TRUE(tieneTicket(enviar("21")));
    json repetida = enviar("00021");
    EXPECT_EQ(repetida["sunatResponse"],
              (json{{"success", false},
                    {"error", {{"code", "1033"}, {"message", "El comprobante 20555000123-09-T001-21 fue registrado previamente con otros datos"}}}}));
    EXPECT_TRUE(tieneTicket(enviar("22"))) << "another number";

    control("/__sandbox/failure", {{"target", "send:T001-23"}, {"status", 429}});
    EXPECT_FALSE(tieneTicket(enviar("23")));
    control("/__sandbox/failure", {{"target", "send:T001-23"}});
    EXPECT_TRUE(tieneTicket(enviar("23"))) << "a 429 left nothing at SUNAT";

    control("/__sandbox/failure", {{"target", "status:T001-24"}, {"cdr_code", "2335"}});
    EXPECT_TRUE(tieneTicket(enviar("24")));
    EXPECT_TRUE(tieneTicket(enviar("24"))) << "a number SUNAT refused may be sent again";

    control("/__sandbox/failure", {{"target", "send:T001-21"}, {"repeat_ok", true}});
    EXPECT_TRUE(tieneTicket(enviar("21")));
    EXPECT_EQ(json::parse(c.Get("/__sandbox/log")->body)["sends"], 8) << "every send is counted, refused or not";
}

TEST_F(Sandbox, AnnexArchives) {
    auto c = client();
    auto r = c.Get("/descargaPRR/padron_reducido_local_anexo.zip", httplib::Headers{{"User-Agent", "QUIRSOLA-Business-Suite/2026.12.55"}});
    ASSERT_EQ(r->status, 200);
    auto members = unzip(r->body);
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(members[0].name, "anexos_punto_coma.txt");
    const std::string& sunat = members[3].bytes;
    EXPECT_EQ(members[3].name, "padron_reducido_local_anexo.txt");
    EXPECT_TRUE(sunat.starts_with("RUC|UBIGEO|TIPO DE V\xCD" "A|"));  // ISO-8859-1, not UTF-8
    EXPECT_NE(sunat.find("CA\xD1" "ETE"), std::string::npos);
    EXPECT_NE(sunat.find("|000000|"), std::string::npos);
    EXPECT_TRUE(members[2].bytes.starts_with("\xEF\xBB\xBF"));  // three-field member with a BOM
    EXPECT_NE(members[1].bytes.find('\t'), std::string::npos);

    for (std::string path : {"/descargaPRR/largo.zip", "/descargaPRR/padron_reducido_local_anexo.zip?variant=largo"}) {
        auto big = c.Get(path);
        auto m = unzip(big->body);
        ASSERT_EQ(m.size(), 1u) << path;
        size_t longest = 0, start = 0;
        for (size_t nl; (nl = m[0].bytes.find('\n', start)) != std::string::npos; start = nl + 1)
            longest = std::max(longest, nl - start);
        EXPECT_GT(longest, 2u * 1024 * 1024) << path;
    }

    control("/__sandbox/failure", {{"target", "anexo"}, {"status", 404}});
    EXPECT_EQ(c.Get("/descargaPRR/padron_reducido_local_anexo.zip")->status, 404);
    control("/__sandbox/failure", {{"target", "anexo"}, {"invalid_json", true}});
    EXPECT_TRUE(unzip(c.Get("/descargaPRR/padron_reducido_local_anexo.zip")->body).empty());
    EXPECT_EQ(log()[0]["user_agent"], "QUIRSOLA-Business-Suite/2026.12.55");
}

TEST_F(Sandbox, ConcurrentRequestsAreAllLogged) {
    constexpr int kThreads = 8, kEach = 10;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            auto c = client();
            for (int i = 0; i < kEach; ++i) {
                auto r = c.Get("/api/v1/dni/45678901", bearer(kPadron));
                if (r && r->status == 200) ++ok;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), kThreads * kEach);
    EXPECT_EQ(log().size(), static_cast<size_t>(kThreads * kEach));
}

TEST(SandboxTLS, ServesHttpsWithTheLocalCA) {
    std::string dir = sandboxtest::makeTempDir("qzsandbox-tls");
    std::string cmd = "bash " QZ_SOURCE_DIR "/localdb/tls.sh " + dir + " >/dev/null 2>&1";
    if (!std::filesystem::exists(QZ_SOURCE_DIR "/localdb/tls.sh") || std::system(cmd.c_str()) != 0)
        GTEST_SKIP() << "localdb/tls.sh unavailable";
    std::ofstream(dir + "/padron.txt") << kPadron << "\n";  // a token file keeps it off the process list
    SandboxProcess proc({"--port", "0", "--tls-cert", dir + "/server.pem", "--tls-key", dir + "/server.key", "--fixtures",
                         QZ_SOURCE_DIR "/devservices/fixtures", "--token-padron-file", dir + "/padron.txt"});
    ASSERT_GT(proc.port(), 0) << proc.readyLine();
    EXPECT_TRUE(proc.readyLine().starts_with("quirsola-sandbox listo en https://127.0.0.1:"));
    httplib::SSLClient c("127.0.0.1", proc.port());
    c.set_ca_cert_path((dir + "/ca.pem").c_str());
    c.enable_server_certificate_verification(true);
    auto r = c.Get("/api/v1/ruc/20555000123", httplib::Headers{{"Authorization", "Bearer " + kPadron}});
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(json::parse(r->body)["razonSocial"], "DERVANTIA S.A.C.");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
