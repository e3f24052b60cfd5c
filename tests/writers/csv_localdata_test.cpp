// CSV attachments (headers, byte-order mark, quoting) and the local data directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "frame/writers.h"

namespace {

namespace fs = std::filesystem;

// The answer is checked as a client would get it: status, both headers, then the raw bytes. Fields
// are joined by a semicolon, so a comma inside a field needs no quoting.
TEST(Csv, HeadersAndByteOrderMark) {
    qz::Response w;
    auto csv = qz::csvBegin(w, "Centros_de_Costo.csv");
    csv.write({"CC", "Nombre"});
    // The body is read after flush, so the check does not depend on how much the writer holds
    // back.
    csv.flush();
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(w.header("Content-Disposition"), "attachment; filename=\"Centros_de_Costo.csv\"");
    // The literal is split after \xBF because a hex escape swallows each hex digit that follows
    // it: "\xBFCC" would read as one oversized escape.
    EXPECT_EQ(w.body, "\xEF\xBB\xBF" "CC;Nombre\n");
}

// Quoting is decided field by field. In the second case di "x" has its inner quotes doubled and is
// then wrapped, so it ends in three quotes.
TEST(Csv, Quoting) {
    struct Case {
        const char* name;
        std::vector<std::string> record;
        std::string want;
    } cases[] = {
        {"separator", {"a;b", "c"}, "\"a;b\";c\n"},
        {"double quote doubled", {"di \"x\""}, "\"di \"\"x\"\"\"\n"},
        {"leading blank", {" a", "b "}, "\" a\";b \n"},
        {"leading tab is a formula cell", {"\tz"}, "'\tz\n"},
        {"leading no-break space", {"\u00a0z"}, "\"\u00a0z\"\n"},
        {"line feed and return kept inside quotes", {"a\nb", "c\rd"}, "\"a\nb\";\"c\rd\"\n"},
        {"empty field never quoted", {"", "x", ""}, ";x;\n"},
        {"backslash full stop", {"\\.", "\\.x"}, "\"\\.\";\\.x\n"},
        {"comma plain", {"1,5", "ñandú"}, "1,5;ñandú\n"},
    };
    // A new Response per case makes each body start again with the byte-order mark, which the
    // wanted texts leave out.
    for (const auto& c : cases) {
        qz::Response w;
        auto csv = qz::csvBegin(w, "x.csv");
        csv.write(c.record);
        csv.flush();
        EXPECT_EQ(w.body, "\xEF\xBB\xBF" + c.want) << c.name;
    }
}

// An apostrophe goes before a cell that starts with =, +, @, a tab or a return, and before a minus
// unless the cell reads as a number: "-12.50" stays, "-A1+B1" and "-" are marked. The mark goes in
// before quoting, so it ends up inside the quotes.
TEST(Csv, CellsASpreadsheetWouldRunAsFormulasStayTexts) {
    struct Case {
        const char* name;
        std::string cell;
        std::string want;
    } cases[] = {
        {"hyperlink", "=HYPERLINK(\"http://x\";\"a\")", "\"'=HYPERLINK(\"\"http://x\"\";\"\"a\"\")\""},
        {"plus", "+51 999", "'+51 999"},
        {"at", "@SUM(A1)", "'@SUM(A1)"},
        {"carriage return", "\r=1", "\"'\r=1\""},
        {"minus text", "-A1+B1", "'-A1+B1"},
        {"lone minus", "-", "'-"},
        {"negative number", "-12.50", "-12.50"},
        {"negative with thousands", "-1,234.5", "-1,234.5"},
        {"negative exponent", "-3e-05", "-3e-05"},
        {"positive number", "12.50", "12.50"},
        {"equals inside", "a=b", "a=b"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        qz::Response w;
        auto csv = qz::csvBegin(w, "x.csv");
        csv.write({c.cell});
        csv.flush();
        EXPECT_EQ(w.body, "\xEF\xBB\xBF" + c.want + "\n") << c.name;
    }
}

// No field holds a line feed, so counting them counts records.
TEST(Csv, LargeOutputIsComplete) {
    qz::Response w;
    auto csv = qz::csvBegin(w, "x.csv");
    for (int i = 0; i < 2000; ++i) csv.write({std::to_string(i), "fila"});
    csv.flush();
    size_t lines = 0;
    for (char c : w.body) lines += c == '\n';
    EXPECT_EQ(lines, 2000u);
    // The last record is ten bytes long: four digits, a semicolon, "fila" and the line feed.
    EXPECT_EQ(w.body.substr(w.body.size() - 10), "1999;fila\n");
}

// Sets or clears environment variables for one test and puts them back afterwards.
class EnvGuard {
public:
    // A null value removes the variable.
    void set(const char* name, const char* value) {
        // Just the first call for a name saves its value. A test that sets the same variable three
        // times still gets back what was there before the first.
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            // nullopt records a variable that did not exist, which differs from one set to an
            // empty text. The old value is copied because setenv may invalidate the pointer from
            // getenv.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // As a fixture member this runs after TearDown, so the folders are removed before the
    // variables come back.
    ~EnvGuard() {
        for (auto& [k, v] : saved_) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

class LocalData : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qz-localdata-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        env_.set("XDG_DATA_HOME", (root_ + "/data").c_str());
        env_.set("XDG_RUNTIME_DIR", (root_ + "/run").c_str());
        ::mkdir((root_ + "/run").c_str(), 0700);
    }
    void TearDown() override { fs::remove_all(root_); }

    // A path that cannot be read gives 0, which fails a comparison with 0700. stat follows links,
    // so a link reports its target's mode.
    static unsigned modeOf(const std::string& p) {
        struct stat st;
        if (::stat(p.c_str(), &st) != 0) return 0;
        return st.st_mode & 0777;
    }

    std::string root_;
    EnvGuard env_;
};

TEST_F(LocalData, FromLocalAppData) {
    // The "lad" folder does not exist yet, so the call has to create the whole chain below root_.
    env_.set("LOCALAPPDATA", (root_ + "/lad").c_str());
    std::string dir = qz::localDataDir();
    EXPECT_EQ(dir, root_ + "/lad/QUIRSOLA/ERP");
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(root_ + "/lad/QUIRSOLA"), 0700u) << "missing parents are private too";
    EXPECT_EQ(qz::localDataDir(), dir) << "an existing folder is used again";
}

TEST_F(LocalData, BlankOrUnsetLocalAppDataGivesPrivateUserFolder) {
    // The cast is needed because a braced list must have one element type, and nullptr is not a
    // const char*.
    for (const char* v : {static_cast<const char*>(nullptr), "", "  \t"}) {
        env_.set("LOCALAPPDATA", v);
        std::string dir = qz::localDataDir();
        EXPECT_EQ(dir, root_ + "/data/QUIRSOLA/ERP") << (v ? v : "unset");
        EXPECT_EQ(modeOf(dir), 0700u);
        EXPECT_EQ(dir.rfind("/tmp/QUIRSOLA", 0), std::string::npos) << "never a shared temporary path";
    }
}

TEST_F(LocalData, ExistingModeLeftUnchanged) {
    env_.set("LOCALAPPDATA", root_.c_str());
    // The mode is set by a separate chmod, since the umask affects what create_directories gives.
    fs::create_directories(root_ + "/QUIRSOLA/ERP");
    ::chmod((root_ + "/QUIRSOLA/ERP").c_str(), 0750);
    EXPECT_EQ(qz::localDataDir(), root_ + "/QUIRSOLA/ERP");
    EXPECT_EQ(modeOf(root_ + "/QUIRSOLA/ERP"), 0750u);
}

TEST_F(LocalData, PlantedLinkIsNotUsed) {
    env_.set("LOCALAPPDATA", root_.c_str());
    fs::create_directories(root_ + "/elsewhere");
    fs::create_directories(root_ + "/QUIRSOLA");
    // The last path component is a link to a real directory, so a check that follows links would
    // accept it. The expected answer lies under XDG_RUNTIME_DIR instead.
    fs::create_directory_symlink(root_ + "/elsewhere", root_ + "/QUIRSOLA/ERP");
    std::string dir = qz::localDataDir();
    EXPECT_EQ(dir, root_ + "/run/quirsola/QUIRSOLA-ERP");
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_FALSE(fs::is_symlink(dir));
}

}  // namespace
