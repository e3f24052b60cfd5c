// The guide artefact folder on temporary homes: names, confinement, PDF test, canonical numbers, ticket journal.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "frame/settings.h"
#include "guides/artefactos.h"
#include "tests/guias_cliente/entorno.h"

namespace fs = std::filesystem;
using guiastest::EntornoLocal;
using guiastest::modeOf;

namespace {

class Artefactos : public EntornoLocal {};

TEST_F(Artefactos, FolderAndFileNamesKeepTheNumberAsStored) {
    const std::string dir = qz::guiaArtifactsDir("T001-00012");
    EXPECT_EQ(dir, guiasBase() + "/T001-00012");
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(modeOf(dir), 0755);
    EXPECT_EQ(modeOf(root + "/Documents/QUIRSOLA ERP"), 0755);

    struct Case {
        const char* name;
        std::string got, want;
    } cases[] = {
        {"send XML", qz::greXMLEnvioPath("T001-00012"), dir + "/20555000123-09-T001-00012.xml"},
        {"regenerated XML", qz::greXMLRegeneradoPath("T001-00012"), dir + "/20555000123-09-T001-00012_REGENERADO.xml"},
        {"PDF", qz::grePDFPath("T001-00012"), dir + "/GRE_T001-00012.pdf"},
        {"CDR zip", qz::cdrPath("T001-00012", "zip"), dir + "/R-20555000123-09-T001-00012_CDR.zip"},
        {"CDR xml", qz::cdrPath("T001-00012", "xml"), dir + "/R-20555000123-09-T001-00012_CDR.xml"},
        {"journal", qz::ticketJournal("T001-00012"), dir + "/ticket_sunat.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    // Only the folder name replaces "/".
    EXPECT_EQ(qz::guiaArtifactsDir("EG07/2026"), guiasBase() + "/EG07-2026");
}

TEST_F(Artefactos, DocumentsFolderFromTheSettings) {
    const std::string otra = root + "/otros documentos";
    qz::overrideSetting("documents_dir", otra);
    const std::string dir = qz::guiaArtifactsDir("T001-7");
    qz::overrideSetting("documents_dir", "");
    EXPECT_EQ(dir, otra + "/QUIRSOLA ERP/Guias GRE/T001-7");
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(qz::guiaArtifactsDir("T001-7"), guiasBase() + "/T001-7");
}

// Numbers from rows, JSON or file names never reach a path outside the guide's own folder.
TEST_F(Artefactos, HostileNumbersStayInsideTheFolder) {
    const std::string hostile[] = {"../x", "..", ".", "", "../../../etc/passwd", "T001-1/../../x", "..\\..\\x",
                                   "C:\\Windows", "a\nb", std::string("T001-1\0/../x", 12)};
    const fs::path base = fs::weakly_canonical(guiasBase());
    for (const std::string& n : hostile) {
        const std::string paths[] = {qz::guiaArtifactsDir(n), qz::greXMLEnvioPath(n), qz::greXMLRegeneradoPath(n),
                                     qz::grePDFPath(n),       qz::cdrPath(n, "zip"),   qz::cdrPath(n, "../../x"),
                                     qz::ticketJournal(n)};
        for (const std::string& p : paths) {
            fs::path canon = fs::weakly_canonical(p);
            auto rel = canon.lexically_relative(base);
            EXPECT_FALSE(rel.empty() || rel == "." || rel.begin()->string() == "..") << "número " << n << " → " << p;
        }
        // The folder is one level under the base, never the base itself.
        EXPECT_EQ(fs::weakly_canonical(qz::guiaArtifactsDir(n)).parent_path(), base) << n;
    }
    EXPECT_FALSE(fs::exists(root + "/Documents/QUIRSOLA ERP/x"));
    EXPECT_FALSE(fs::exists(root + "/x"));
}

TEST(GrePDFValid, SizeHeaderAndTrailer) {
    const std::string pie = "\n%%EOF\n";
    auto pdf = [&](size_t total) { return "%PDF-1.4\n" + std::string(total - 9 - pie.size(), 'x') + pie; };
    struct Case {
        const char* name;
        std::string bytes;
        bool want;
    } cases[] = {
        {"501 bytes", pdf(501), true},
        {"exactly 500 bytes", pdf(500), false},
        {"no %%EOF", "%PDF-1.4\n" + std::string(800, 'x'), false},
        {"%%EOF in the middle", "%PDF-1.4\n%%EOF" + std::string(800, 'x'), true},
        {"not starting with %PDF-", " %PDF-1.4\n" + std::string(800, 'x') + pie, false},
        {"empty", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(qz::grePDFValid(c.bytes), c.want) << c.name;
}

TEST(GreCanonical, Forms) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"T001-00012", "T001-12"},
        {"20555000123-09-T001-12", "T001-12"},
        {"  t001-12  ", "T001-12"},
        {"20555000123-09-t001-000012", "T001-12"},
        {"T001", ""},
        {"T001-12-3", ""},
        {"20555000123-T001-12", ""},  // only the full firm prefix is removed
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(qz::greCanonical(c.in), c.want) << c.in;
}

TEST_F(Artefactos, SaveRecoveryTicketWritesTheJournalPrivately) {
    ASSERT_TRUE(qz::saveRecoveryTicket("T001-00012", " 1701-abc \n"));
    const std::string path = qz::ticketJournal("T001-00012");
    EXPECT_EQ(qztest::readFile(path), "1701-abc");
    EXPECT_EQ(modeOf(path), 0600);
    ASSERT_TRUE(qz::saveRecoveryTicket("T001-00012", "1702-def"));  // the last ticket only
    EXPECT_EQ(qztest::readFile(path), "1702-def");

    struct Case {
        const char* number;
        const char* ticket;
    } refused[] = {{"../x", "1"}, {"t001-1", "1"}, {"T001-00012", "   "}, {"T001-123456789", "1"}};
    for (const auto& c : refused) {
        auto s = qz::saveRecoveryTicket(c.number, c.ticket);
        ASSERT_FALSE(s) << c.number;
        EXPECT_EQ(s.error(), "ticket inválido");
    }
    EXPECT_FALSE(fs::exists(root + "/Documents/QUIRSOLA ERP/x"));
}

TEST_F(Artefactos, WriteArtifactSetsTheAskedPermissionsAndLeavesNoTemporary) {
    const std::string xml = qz::greXMLEnvioPath("T001-7");
    ASSERT_TRUE(qz::writeArtifact(xml, "<x/>", 0644));
    EXPECT_EQ(modeOf(xml), 0644);
    ASSERT_TRUE(qz::writeArtifact(xml, "<y/>", 0644));
    EXPECT_EQ(*qz::readArtifact(xml), "<y/>");
    int files = 0;
    for (const auto& e : fs::directory_iterator(qz::guiaArtifactsDir("T001-7"))) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
    EXPECT_FALSE(qz::readArtifact(qz::grePDFPath("T001-7")));
}

TEST_F(Artefactos, RecoveryTicketFromRowsAndJournal) {
    auto rows = [](std::initializer_list<qz::Value> tickets) {
        qz::Rows out;
        for (const auto& t : tickets) out.push_back(qz::Value{{"id", 1.0}, {"ticket_sunat", t}});
        return out;
    };
    const std::string dup = "Tickets distintos para la misma guía; consulte con administración";
    const std::string mismatch = "Ticket local y ticket de Supabase no coinciden";
    struct Case {
        const char* name;
        const char* number;
        qz::Rows rows;
        const char* journal;  // nullptr: no journal file
        std::string want, wantError;
    } cases[] = {
        {"rows only", "T001-1", rows({"TK1", nullptr, ""}), nullptr, "TK1", ""},
        {"rows agree", "T001-2", rows({"TK1", " TK1 "}), nullptr, "TK1", ""},
        {"rows differ", "T001-3", rows({"TK1", "TK2"}), "TK1", "", dup},
        {"journal only", "T001-4", rows({nullptr, ""}), " TKJ\n", "TKJ", ""},
        {"journal equals rows", "T001-5", rows({"TK1"}), "TK1\n", "TK1", ""},
        {"journal differs", "T001-6", rows({"TK1"}), "TK9", "", mismatch},
        {"blank journal", "T001-7", rows({"TK1"}), "  \n", "TK1", ""},
        {"nothing", "T001-8", rows({}), nullptr, "", ""},
        {"number off pattern ignores the journal", "t001-9", rows({}), "TKJ", "", ""},
    };
    for (auto& c : cases) {
        if (c.journal) {
            // Written straight into the folder, as another run of the program would have left it.
            std::ofstream(qz::ticketJournal(c.number)) << c.journal;
        }
        auto got = qz::recoveryTicket(c.number, c.rows);
        if (!c.wantError.empty()) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.wantError) << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name << ": " << got.error();
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

}  // namespace
