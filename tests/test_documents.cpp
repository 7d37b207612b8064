// The documents against the code. The README, docs/*.md and the manual page
// state things the program decides: the names of the save's own files, the
// failure reports and their messages, the last-resort report, how long a
// save waits for a file another process holds, the insertion file's name,
// the exit statuses, the version, and the recipe for putting a backup back
// by hand. Each is read out of the documents here and held to the constant,
// the builder or the run of the real program that decides it (the recipe:
// run on a backup the save kept), so that a change to either side fails
// until the other follows.
#include "fault_file_system.h"
#include "io/byte_io.h"
#include "list/failures.h"
#include "platform/paths.h"
#include "platform/report.h"
#include "run/file_exists.h"
#include "save/backup_record.h"
#include "save/safe_save.h"

#include <gtest/gtest.h>

#include "scratch.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

// ---- Reading the documents ---------------------------------------------

// A paragraph as the checks read it: its text with every run of white space
// made one space, and its lines, each so too; a heading is a paragraph of
// its own.
struct Paragraph {
    std::string text;
    bool heading = false;
    std::vector<std::string> lines;
};

// An example (a code block): its lines as they print, and as the source
// writes them.
struct Example {
    std::vector<std::string> lines;
    std::vector<std::string> source;
};

// A document: its paragraphs (a table, a list or a code block is one), the
// lines of its examples as they stand, and the examples one by one.
struct Document {
    std::string name;  // its path in the source folder
    std::vector<Paragraph> paragraphs;
    std::vector<std::string> example_lines;
    std::string source;  // the file as it is
    std::vector<Example> examples;

    std::string text() const {
        std::string all;
        for (const Paragraph& p : paragraphs) all += p.text + "\n";
        return all;
    }
};

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("can't read " + path.string());
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string collapsed(std::string_view text) {
    std::string out;
    bool space = false;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

class DocumentBuilder {
public:
    explicit DocumentBuilder(Document& d) : d_(d) {}
    void add(const std::string& text) {
        pending_ += text + "\n";
        lines_.push_back(collapsed(text));
    }
    void flush(bool heading = false) {
        std::string text = collapsed(pending_);
        pending_.clear();
        if (!text.empty()) d_.paragraphs.push_back({std::move(text), heading, std::move(lines_)});
        lines_.clear();
    }
    void heading(const std::string& text) {
        flush();
        add(text);
        flush(true);
    }

private:
    Document& d_;
    std::string pending_;
    std::vector<std::string> lines_;
};

// Markdown: paragraphs end at blank lines; a fenced code block is one
// paragraph, and its lines are examples; a "#" line is a heading.
Document markdown(const std::string& name, const std::string& source) {
    Document d{name, {}, {}, source, {}};
    DocumentBuilder b(d);
    bool in_code = false;
    for (const std::string& line : lines_of(source)) {
        if (line.rfind("```", 0) == 0) {
            b.flush();
            in_code = !in_code;
            if (in_code) d.examples.emplace_back();
            continue;
        }
        if (in_code) {
            d.example_lines.push_back(line);
            d.examples.back().lines.push_back(line);
            d.examples.back().source.push_back(line);
            b.add(line);
        } else if (collapsed(line).empty()) {
            b.flush();
        } else if (line[0] == '#') {
            b.heading(line.substr(std::min(line.find_first_not_of('#'), line.size())));
        } else {
            b.add(line);
        }
    }
    b.flush();
    return d;
}

// The text of a line of roff, its escapes replaced by what they print (only
// those a manual page of this kind uses).
std::string roff_text(std::string_view line) {
    static const std::map<std::string, std::string> named = {
        {"dq", "\""},     {"aq", "'"},      {"em", "\u2014"}, {"rs", "\\"},
        {"bu", "\u2022"}, {"/l", "\u0142"}, {"^a", "\u00e2"}, {"Eu", "\u20ac"},
        {"rq", "\u201d"}, {"lq", "\u201c"}, {"hy", "-"}};
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\' || i + 1 == line.size()) {
            out += line[i];
            continue;
        }
        const char c = line[++i];
        switch (c) {
        case '-': out += '-'; break;
        case 'e':
        case '\\': out += '\\'; break;
        case '&':
        case '%': break;
        case '~':
        case ' ': out += ' '; break;
        case '"': return out;  // a comment to the end of the line
        case 'f':              // a font change: \fB, \f(XX, \f[...]
            if (i + 1 < line.size() && line[i + 1] == '(')
                i += 3;
            else if (i + 1 < line.size() && line[i + 1] == '[')
                i = std::min(line.find(']', i), line.size());
            else
                ++i;
            break;
        case '(': {
            const std::string name(line.substr(i + 1, 2));
            const auto found = named.find(name);
            out += found != named.end() ? found->second : "\\(" + name;
            i += 2;
            break;
        }
        default: out += '\\'; out += c;
        }
    }
    return out;
}

// A macro's arguments: words, or double-quoted stretches.
std::vector<std::string> roff_arguments(std::string_view rest) {
    std::vector<std::string> args;
    std::size_t i = 0;
    while (i < rest.size()) {
        if (rest[i] == ' ') {
            ++i;
            continue;
        }
        std::string arg;
        if (rest[i] == '"') {
            const std::size_t end = rest.find('"', i + 1);
            arg = rest.substr(i + 1, end == std::string_view::npos ? end : end - i - 1);
            i = end == std::string_view::npos ? rest.size() : end + 1;
        } else {
            const std::size_t end = rest.find(' ', i);
            arg = rest.substr(i, end == std::string_view::npos ? end : end - i);
            i = end == std::string_view::npos ? rest.size() : end;
        }
        args.push_back(roff_text(arg));
    }
    return args;
}

// The manual page: sections and subsections are headings; a paragraph
// macro, a list item or an indent starts a paragraph; .EX to .EE is an
// example; the font macros give their arguments' text, joined by spaces
// (.B, .I) or run together (.BR, .IR, ...).
Document manual_page(const std::string& name, const std::string& source) {
    Document d{name, {}, {}, source, {}};
    DocumentBuilder b(d);
    static const std::set<std::string> breaks = {"PP", "LP", "P",  "TP", "IP",
                                                 "RS", "RE", "PD", "TH"};
    static const std::set<std::string> spaced = {"B", "I", "SM", "SB"};
    static const std::set<std::string> joined = {"BR", "RB", "IR", "RI", "BI", "IB"};
    bool in_example = false;
    for (const std::string& line : lines_of(source)) {
        std::string text;
        if (line.rfind(".\\\"", 0) == 0) continue;
        if (!line.empty() && line[0] == '.') {
            const std::size_t end = line.find(' ');
            const std::string macro = line.substr(1, end == std::string::npos ? end : end - 1);
            const std::vector<std::string> args =
                roff_arguments(end == std::string::npos ? "" : std::string_view(line).substr(end));
            if (macro == "SH" || macro == "SS") {
                std::string title;
                for (const std::string& a : args) title += (title.empty() ? "" : " ") + a;
                b.heading(title);
                continue;
            }
            if (breaks.count(macro) || macro == "EX" || macro == "EE") {
                b.flush();
                if (macro == "EX") {
                    in_example = true;
                    d.examples.emplace_back();
                }
                if (macro == "EE") in_example = false;
                continue;
            }
            if (spaced.count(macro)) {
                for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
            } else if (joined.count(macro)) {
                for (const std::string& a : args) text += a;
            } else {
                continue;  // .br and the like: no text
            }
        } else {
            text = roff_text(line);
        }
        if (in_example) {
            d.example_lines.push_back(text);
            d.examples.back().lines.push_back(text);
            d.examples.back().source.push_back(line);
        }
        b.add(text);
    }
    b.flush();
    return d;
}

const fs::path kSource = QUORVEL_SOURCE_DIR;
const std::string kManualPage = "man/Quorvel.1";
const std::string kSafeSavePage = "docs/safe-save.md";

// Every document, read once: the README, docs/*.md in name order, and the
// manual page.
const std::vector<Document>& documents() {
    static const std::vector<Document> all = [] {
        std::vector<Document> result;
        result.push_back(markdown("README.md", read_whole(kSource / "README.md")));
        std::set<std::string> pages;
        for (const auto& entry : fs::directory_iterator(kSource / "docs"))
            if (entry.path().extension() == ".md") pages.insert(entry.path().filename().string());
        for (const std::string& page : pages)
            result.push_back(markdown("docs/" + page, read_whole(kSource / "docs" / page)));
        result.push_back(manual_page(kManualPage, read_whole(kSource / kManualPage)));
        return result;
    }();
    return all;
}

const Document& document(const std::string& name) {
    for (const Document& d : documents())
        if (d.name == name) return d;
    throw std::runtime_error("no document " + name);
}

// The paragraphs of a section: those after the heading that starts with
// `title`, up to the next heading.
std::vector<Paragraph> section_paragraphs(const Document& d, std::string_view title) {
    std::vector<Paragraph> result;
    bool inside = false;
    for (const Paragraph& p : d.paragraphs) {
        if (p.heading) {
            inside = p.text.rfind(title, 0) == 0;
            continue;
        }
        if (inside) result.push_back(p);
    }
    return result;
}

// The same, as their texts.
std::vector<std::string> section(const Document& d, std::string_view title) {
    std::vector<std::string> result;
    for (const Paragraph& p : section_paragraphs(d, title)) result.push_back(p.text);
    return result;
}

// A few words either side of a place in a text, to say where a check failed.
std::string around(const std::string& text, std::size_t at, std::size_t length = 0) {
    const std::size_t from = at > 40 ? at - 40 : 0;
    return "..." + text.substr(from, at - from + length + 40) + "...";
}

// Where a match lies, to say so when a check of it fails.
std::string where(const Document& d, const std::string& paragraph, const std::smatch& m,
                  int group = 0) {
    return d.name + ": " +
           around(paragraph, static_cast<std::size_t>(m.position(group)),
                  static_cast<std::size_t>(m.length(group)));
}

// What a check of a match is given: the document, the paragraph, the match.
using MatchCheck = std::function<void(const Document&, const std::string&, const std::smatch&)>;

// Every match of `pattern` in every paragraph of every document.
void for_each_match(const std::regex& pattern, const MatchCheck& check) {
    for (const Document& d : documents())
        for (const Paragraph& p : d.paragraphs)
            for (auto it = std::sregex_iterator(p.text.begin(), p.text.end(), pattern);
                 it != std::sregex_iterator(); ++it)
                check(d, p.text, *it);
}

// ---- The save's own file names -----------------------------------------

const std::string_view kSuffixes[] = {save::kPartSuffix, save::kContentSuffix, save::kBackupSuffix,
                                      save::kReplacedSuffix};

bool is_save_suffix(std::string_view suffix) {
    for (const std::string_view s : kSuffixes)
        if (s == suffix) return true;
    return false;
}

// Every name of the form "<name><infix><tag><suffix>" a document gives: the
// tag written as one X (or x) for each of its characters, and a suffix the
// save gives.
TEST(DocumentedSaveNames, EveryNameTheDocumentsGiveIsOneTheSaveGives) {
    const std::string infix(save::kTempInfix);
    for (const Document& d : documents())
        for (const Paragraph& p : d.paragraphs)
            for (std::size_t at = p.text.find(infix); at != std::string::npos;
                 at = p.text.find(infix, at + 1)) {
                SCOPED_TRACE(d.name + ": " + around(p.text, at, infix.size()));
                std::size_t i = at + infix.size();
                std::string tag;
                while (i < p.text.size() && std::isalpha(static_cast<unsigned char>(p.text[i])))
                    tag += p.text[i++];
                EXPECT_EQ(tag.size(), save::kTagLength) << "the tag: " << tag;
                EXPECT_TRUE(tag.find_first_not_of('X') == std::string::npos ||
                            tag.find_first_not_of('x') == std::string::npos)
                    << "the tag stands for " << save::kTagLength
                    << " letters and digits as X or x: " << tag;
                std::string suffix;
                if (i < p.text.size() && p.text[i] == '.') {
                    suffix = '.';
                    while (++i < p.text.size() &&
                           std::islower(static_cast<unsigned char>(p.text[i])))
                        suffix += p.text[i];
                }
                EXPECT_TRUE(is_save_suffix(suffix)) << "no suffix of the save's: " << suffix;
            }
}

// The manual page and the page on the safe save give each of the save's
// names in full.
TEST(DocumentedSaveNames, EverySuffixIsDocumented) {
    const std::string stem = std::string(save::kTempInfix) + std::string(save::kTagLength, 'X');
    for (const std::string& name : {kManualPage, kSafeSavePage}) {
        const std::string text = document(name).text();
        for (const std::string_view suffix : kSuffixes) {
            SCOPED_TRACE(name + ": " + std::string(suffix));
            EXPECT_NE(text.find(stem + std::string(suffix)), std::string::npos)
                << "does not give the name \"<name>" << stem << suffix << "\"";
        }
    }
}

// Where a paragraph gives such a name, the suffixes it lists on their own
// beside it (".part", ".old" or ".bak") are the save's too.
TEST(DocumentedSaveNames, TheSuffixesListedBesideANameAreTheSaves) {
    const std::regex alone(R"((?:^|[\s`(])(\.[a-z]{2,5})(?=[`\s,;:)]|\.(?:\s|$)|$))");
    for_each_match(
        alone, [](const Document& d, const std::string& paragraph, const std::smatch& m) {
            if (paragraph.find(save::kTempInfix) == std::string::npos) return;
            SCOPED_TRACE(where(d, paragraph, m, 1));
            EXPECT_TRUE(is_save_suffix(m.str(1))) << "no suffix of the save's: " << m.str(1);
        });
}

// ---- The failure report -------------------------------------------------

// The placeholders the documents write for a message's variable parts.
const std::string kPathPlaceholder = "full path";
const std::string kTextPlaceholder = "system text";
const std::string kIndexPlaceholder = "index";

// Values of the variable parts that no message holds otherwise.
const std::string kSomePath = "/quorvel-documents/some.plist";
const long long kSomeIndex = 987654321;
const std::error_code kSomeError{ENOENT, std::generic_category()};

std::string replaced(std::string text, const std::string& what, const std::string& with) {
    if (const std::size_t at = text.find(what); at != std::string::npos)
        text.replace(at, what.size(), with);
    return text;
}

// A message as the manual page writes it: the variable parts as their
// placeholders.
std::string template_of(const Exception& e) {
    std::string text = e.Message();
    text = replaced(text, platform::full_path(kSomePath), kPathPlaceholder);
    text = replaced(text, platform::error_text(kSomeError), kTextPlaceholder);
    text = replaced(text, std::to_string(kSomeIndex), kIndexPlaceholder);
    return text;
}

// Every failure the run reports (the last-resort report's EInOutError is
// below), as its builders make it: its class name, and its message as the
// manual page writes it.
struct Built {
    std::string class_name;
    std::string message;
};

std::vector<Built> built_failures() {
    std::vector<Built> result;
    const auto keep = [&](const Exception& e) {
        result.push_back({e.ClassName(), template_of(e)});
    };
    keep(failure::open(kSomePath, kSomeError));
    keep(failure::too_large(kSomePath));
    keep(failure::create(kSomePath, kSomeError));
    keep(failure::read());
    keep(failure::read_kept(kSomePath));
    keep(failure::write());
    keep(failure::encoding());
    keep(failure::index(kSomeIndex));
    keep(failure::out_of_memory());
    return result;
}

// The manual page gives every class with its message: an entry whose tag
// is the class name and whose next line is the whole message, its
// variable parts as placeholders.
TEST(DocumentedReports, TheManualPageGivesEveryClassWithItsMessage) {
    const std::vector<Paragraph> entries =
        section_paragraphs(document(kManualPage), "FAILURE REPORT");
    for (const Built& b : built_failures()) {
        SCOPED_TRACE(b.class_name + ": " + b.message);
        bool found = false;
        for (const Paragraph& p : entries)
            found = found ||
                    (p.lines.size() >= 2 && p.lines[0] == b.class_name && p.lines[1] == b.message);
        EXPECT_TRUE(found) << kManualPage << "'s FAILURE REPORT has no entry " << b.class_name
                           << " with the line \"" << b.message << "\"";
    }
}

// The README's table of classes names every class.
TEST(DocumentedReports, TheReadmeNamesEveryClass) {
    const std::vector<std::string> paragraphs =
        section(document("README.md"), "Exit status and the failure report");
    std::string text;
    for (const std::string& p : paragraphs) text += p + "\n";
    for (const Built& b : built_failures()) {
        SCOPED_TRACE(b.class_name);
        EXPECT_NE(text.find("| `" + b.class_name + "` |"), std::string::npos);
    }
}

// No document names a class the program doesn't have.
TEST(DocumentedReports, EveryClassTheDocumentsNameIsTheProgramsOwn) {
    std::set<std::string> classes;
    for (const Built& b : built_failures()) classes.insert(b.class_name);
    classes.insert(failure::in_out(0).ClassName());
    const std::regex class_name(R"(\bE[A-Z]\w*(?:Error|Memory)\b)");
    for_each_match(class_name,
                   [&](const Document& d, const std::string& paragraph, const std::smatch& m) {
                       SCOPED_TRACE(where(d, paragraph, m));
                       EXPECT_EQ(classes.count(m.str(0)), 1u) << "no such class: " << m.str(0);
                   });
}

// Every report the run can write with a message like `message`: the file
// failures for the path it quotes, with every system text; the index
// failure for the number it holds; and those of fixed messages.
std::vector<std::string> reports_like(const std::string& message) {
    std::vector<std::string> reports;
    const std::size_t open_quote = message.find('"');
    const std::size_t close_quote = message.rfind('"');
    if (open_quote != std::string::npos && close_quote > open_quote) {
        const std::string path = message.substr(open_quote + 1, close_quote - open_quote - 1);
        reports.push_back(failure_report(failure::too_large(path)));
        for (int e = 1; e < 256; ++e) {
            const std::error_code code{e, std::generic_category()};
            reports.push_back(failure_report(failure::open(path, code)));
            reports.push_back(failure_report(failure::create(path, code)));
        }
    }
    std::smatch number;
    if (std::regex_search(message, number, std::regex(R"(-?\d+)")))
        reports.push_back(failure_report(failure::index(std::stoll(number.str(0)))));
    reports.push_back(failure_report(failure::read()));
    reports.push_back(failure_report(failure::write()));
    reports.push_back(failure_report(failure::encoding()));
    reports.push_back(failure_report(failure::out_of_memory()));
    return reports;
}

// Every example report line the documents show ("<class>: <message>") is
// what the program writes for that failure, but for the CR LF that ends it.
TEST(DocumentedReports, EveryExampleReportIsWhatTheProgramWrites) {
    const std::regex report(R"(^(E\w+(?:Error|Memory)): (.*)$)");
    int examples = 0;
    for (const Document& d : documents())
        for (const std::string& line : d.example_lines) {
            std::smatch m;
            if (!std::regex_match(line, m, report)) continue;
            SCOPED_TRACE(d.name + ": " + line);
            ++examples;
            const std::vector<std::string> reports = reports_like(m.str(2));
            bool written = false;
            std::string same_class;  // what the program writes for that class, to compare
            for (const std::string& r : reports) {
                written = written || r == line + "\r\n";
                if (r.rfind(m.str(1) + ":", 0) == 0 && same_class.size() < 400) same_class += r;
            }
            EXPECT_TRUE(written) << "the program writes no such report; for " << m.str(1)
                                 << " it writes, for instance:\n"
                                 << same_class;
        }
    EXPECT_GT(examples, 0) << "the documents show no report";
}

// ---- The last-resort report -------------------------------------------

// The example the documents show is what the program writes to standard
// error: two lines, each ended by CR LF, and an empty line after them.
TEST(DocumentedReports, TheLastResortExampleIsWhatTheProgramWrites) {
    const std::regex first(R"(^Exception (\w+) in module (\S+) at ([0-9A-F]+)\.$)");
    const std::regex second(R"(^I/O error (\d+)\.$)");
    int examples = 0;
    for (const Document& d : documents())
        for (std::size_t i = 0; i + 1 < d.example_lines.size(); ++i) {
            std::smatch head, tail;
            const std::string& line = d.example_lines[i];
            const std::string& next = d.example_lines[i + 1];
            if (!std::regex_match(line, head, first)) continue;
            SCOPED_TRACE(d.name + ": " + line);
            ++examples;
            ASSERT_TRUE(std::regex_match(next, tail, second)) << "then: " << next;
            const std::string address = head.str(3);
            if (address.size() > 2 * sizeof(std::uintptr_t))
                GTEST_SKIP() << "a 64-bit address, and a 32-bit build";
            EXPECT_EQ(head.str(1), failure::in_out(0).ClassName());
            const auto at = static_cast<std::uintptr_t>(std::stoull(address, nullptr, 16));
            EXPECT_EQ(last_resort_report(failure::in_out(std::stoi(tail.str(1))), head.str(2), at),
                      line + "\r\n" + next + "\r\n\r\n");
        }
    EXPECT_GT(examples, 0) << "the documents show no last-resort report";
}

// The numbers the documents give for it: the digits of the address, and the
// error numbers.
TEST(DocumentedReports, TheLastResortNumbersAreTheProgramsOwn) {
    struct Case {
        const char* what;
        std::regex pattern;
        std::function<void(const std::smatch&)> check;
    };
    const Case cases[] = {
        {"the address's digits", std::regex(R"(in (\d+) hex digits \((\d+) in a 32-bit build\))"),
         [](const std::smatch& m) {
             EXPECT_EQ(std::stoul(m.str(1)), 16u);
             EXPECT_EQ(std::stoul(m.str(2)), 8u);
             EXPECT_TRUE(2 * sizeof(std::uintptr_t) == 16 || 2 * sizeof(std::uintptr_t) == 8);
         }},
        {"a standard output missing at the start",
         std::regex(R"((\d+) when standard output was closed)"),
         [](const std::smatch& m) { EXPECT_EQ(std::stoi(m.str(1)), platform::kOutputNotOpen); }},
        {"no space left (Linux)", std::regex(R"((\d+): no space left)"),
         [](const std::smatch& m) { EXPECT_EQ(std::stoi(m.str(1)), ENOSPC); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int found = 0;
        for_each_match(c.pattern,
                       [&](const Document& d, const std::string& paragraph, const std::smatch& m) {
                           SCOPED_TRACE(where(d, paragraph, m));
                           ++found;
                           c.check(m);
                       });
        EXPECT_GT(found, 0) << "no document says it";
    }
}

// ---- How long a save waits ----------------------------------------------

// The pauses between the tries, in milliseconds: kFirstPause, doubling.
unsigned all_pauses() { return save::kFirstPause * ((1u << save::kRetries) - 1); }

// "tried again N times, A ms to B ms apart" wherever a document says it,
// and the manual page and the safe save's page say it.
TEST(DocumentedRetries, TheTriesAndPausesAreTheSaves) {
    const std::regex tries(R"(tried again (\d+) times, (\d+) ms to (\d+) ms apart)");
    std::set<std::string> saying;
    for_each_match(
        tries, [&](const Document& d, const std::string& paragraph, const std::smatch& m) {
            SCOPED_TRACE(where(d, paragraph, m));
            saying.insert(d.name);
            // The retries of every step, or the longer wait after a
            // replacement freed the name.
            const int retries = std::stoi(m.str(1)) == save::kScannerRetries ? save::kScannerRetries
                                                                             : save::kRetries;
            EXPECT_EQ(std::stoi(m.str(1)), retries);
            EXPECT_EQ(std::stoul(m.str(2)), save::kFirstPause);
            EXPECT_EQ(std::stoul(m.str(3)), save::kFirstPause << (retries - 1));
        });
    for (const std::string& name : {kManualPage, kSafeSavePage}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(saying.count(name), 1u) << "does not say how often a save tries again";
    }
}

// "about a third of a second" (or another part of one) wherever a document
// says it: within a fifth of the pauses' sum. The README and the manual
// page say it.
TEST(DocumentedRetries, TheWaitIsThePausesSum) {
    const std::map<std::string, double> parts = {{"a tenth", 100},       {"a fifth", 200},
                                                 {"a quarter", 250},     {"a third", 1000.0 / 3},
                                                 {"half", 500},          {"two thirds", 2000.0 / 3},
                                                 {"three quarters", 750}};
    const std::regex wait(
        R"(about (a tenth|a fifth|a quarter|a third|half|two thirds|three quarters) of a second)");
    std::set<std::string> saying;
    for_each_match(wait,
                   [&](const Document& d, const std::string& paragraph, const std::smatch& m) {
                       SCOPED_TRACE(where(d, paragraph, m));
                       saying.insert(d.name);
                       const double said = parts.at(m.str(1));
                       EXPECT_NEAR(all_pauses(), said, said / 5)
                           << "the pauses add up to " << all_pauses() << " ms";
                   });
    for (const std::string& name : {std::string("README.md"), kManualPage}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(saying.count(name), 1u) << "does not say how long a save waits";
    }
}

// ---- The insertion file -------------------------------------------------

// Every insertion file name a document gives is the one the run reads, and
// the README and the manual page give it.
TEST(DocumentedInsertionFile, EveryNameGivenIsTheOneTheRunReads) {
    const std::regex name(R"([A-Za-z]+_config\.[a-z]+|Quorvel_\w+\.[a-z]+)");
    for_each_match(name, [](const Document& d, const std::string& paragraph, const std::smatch& m) {
        SCOPED_TRACE(where(d, paragraph, m));
        EXPECT_EQ(m.str(0), kInsertionFileName);
    });
    for (const std::string& d : {std::string("README.md"), kManualPage}) {
        SCOPED_TRACE(d);
        EXPECT_NE(document(d).text().find(std::string(kInsertionFileName)), std::string::npos);
    }
}

// ---- The exit statuses --------------------------------------------------

std::set<int> statuses_in(const std::vector<std::string>& paragraphs, const std::regex& pattern) {
    std::set<int> statuses;
    for (const std::string& p : paragraphs)
        for (auto it = std::sregex_iterator(p.begin(), p.end(), pattern);
             it != std::sregex_iterator(); ++it)
            statuses.insert(std::stoi((*it)[1]));
    return statuses;
}

// The statuses the README's table and the manual page's EXIT STATUS give
// are those the real program ends with: 0 when it patched the file or had
// nothing to do (no insertion file beside it, no anchor line), 1 when it
// failed, with the report on standard output or, failing that, the
// last-resort report on standard error.
TEST(DocumentedExitStatus, TheStatusesGivenAreThoseARunEndsWith) {
    const std::string plist = "<plist>\n<dict>\n</dict>\n</plist>\n";
    const std::string block = "<key>A</key>\n";
    struct Case {
        const char* what;
        bool insertion_file;
        std::string target;  // empty: none
        scratch::Stdout out;
        int status;
        std::function<void(const scratch::Folder&, const scratch::Result&)> check;
    };
    const Case cases[] = {
        {"no insertion file beside the program", false, plist, scratch::Stdout::captured, 0,
         [&](const scratch::Folder& f, const scratch::Result& r) {
             scratch::expect_quiet(r);
             EXPECT_EQ(f.read("Info.plist"), plist);
         }},
        {"patched", true, plist, scratch::Stdout::captured, 0,
         [](const scratch::Folder& f, const scratch::Result& r) {
             scratch::expect_quiet(r);
             EXPECT_EQ(f.read("Info.plist"),
                       "<plist>\r\n<dict>\r\n<key>A</key>\r\n</dict>\r\n</plist>\r\n");
         }},
        {"no anchor line", true, "<dict>\n</dict>\n", scratch::Stdout::captured, 0,
         [](const scratch::Folder& f, const scratch::Result& r) {
             scratch::expect_quiet(r);
             EXPECT_EQ(f.read("Info.plist"), "<dict>\n</dict>\n");
         }},
        {"a failure, reported on standard output", true, "", scratch::Stdout::captured, 1,
         [](const scratch::Folder& f, const scratch::Result& r) {
             EXPECT_EQ(r.out, failure_report(failure::open(f.path("Info.plist"),
                                                           {ENOENT, std::generic_category()})));
             EXPECT_EQ(r.err, "");
         }},
        {"a failure whose report is refused", true, "", scratch::Stdout::full, 1,
         [](const scratch::Folder&, const scratch::Result& r) {
             EXPECT_EQ(r.err.rfind("Exception EInOutError in module Quorvel at ", 0), 0u) << r.err;
         }},
    };
    std::set<int> ended;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch::Folder folder(QUORVEL_PROGRAM);
        if (c.insertion_file) folder.write(std::string(kInsertionFileName), block);
        if (!c.target.empty()) folder.write("Info.plist", c.target);
        scratch::Options options;
        options.stdout_kind = c.out;
        const scratch::Result r = folder.run({folder.path("Info.plist")}, options);
        EXPECT_EQ(r.status, c.status);
        c.check(folder, r);
        ended.insert(r.status);
    }

    const std::set<int> in_readme =
        statuses_in(section(document("README.md"), "Exit status"), std::regex(R"(\| (\d+) \|)"));
    const std::set<int> in_manual =
        statuses_in(section(document(kManualPage), "EXIT STATUS"), std::regex(R"(^(\d+) )"));
    EXPECT_EQ(in_readme, ended) << "the README's table of statuses";
    EXPECT_EQ(in_manual, ended) << "the manual page's EXIT STATUS";
}

// ---- Putting a backup back by hand --------------------------------------

// The recipe a document gives for putting a backup back by hand: each
// example whose first line names the backup ("b=<name>").
std::vector<Example> recipes_in(const Document& d) {
    std::vector<Example> found;
    for (const Example& e : d.examples)
        if (!e.lines.empty() && e.lines[0].rfind("b=", 0) == 0) found.push_back(e);
    return found;
}

// The safe save's page and the manual page give one recipe each, the same
// commands, and every other document that gives one gives those too. The
// name in it is a backup's, its tag as X; the manual page writes every
// minus sign as \-, since roff may print a bare one as a hyphen, which the
// shell would take for no option at all.
TEST(DocumentedBackupRecipe, TheDocumentsGiveOneRecipe) {
    const std::string name = "b=Info.plist" + std::string(save::kTempInfix) +
                             std::string(save::kTagLength, 'X') + std::string(save::kBackupSuffix);
    for (const std::string& page : {kSafeSavePage, kManualPage}) {
        SCOPED_TRACE(page);
        const std::vector<Example> recipes = recipes_in(document(page));
        ASSERT_EQ(recipes.size(), 1u) << "gives no recipe, or several";
        EXPECT_EQ(recipes[0].lines[0], name);
    }
    const std::vector<std::string> lines = recipes_in(document(kSafeSavePage))[0].lines;
    for (const Document& d : documents())
        for (const Example& e : recipes_in(d)) {
            SCOPED_TRACE(d.name);
            EXPECT_EQ(e.lines, lines) << "another recipe than " << kSafeSavePage << "'s";
        }
    const std::vector<std::string> roff = recipes_in(document(kManualPage))[0].source;
    for (const std::string& line : roff) {
        SCOPED_TRACE(line);
        for (std::size_t at = line.find('-'); at != std::string::npos; at = line.find('-', at + 1))
            EXPECT_TRUE(at > 0 && line[at - 1] == '\\') << "a bare - at " << at;
    }
}

// A record as a backup ends with, and how far from its end the old
// content's size lies in it.
struct RecordLayout {
    std::string bytes;
    std::size_t old_size_from_end = 0;
};

RecordLayout record_layout() {
    save::BackupRecord record;
    record.name = "Info.plist";
    record.old_size = 0x0807060504030201;
    RecordLayout layout{save::encode_record(record)};
    const std::string old_size("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    const std::size_t at = layout.bytes.find(old_size);
    if (at == std::string::npos || at != layout.bytes.rfind(old_size))
        throw std::runtime_error("the record holds its old size not once");
    layout.old_size_from_end = layout.bytes.size() - at;
    return layout;
}

// What the documents say of a backup's layout, where the recipe reads it:
// the block the new content's hashes are taken in, the mark the record
// ends with, and how far from the backup's end the old content's size
// lies. The safe save's page and the manual page say it.
TEST(DocumentedBackupRecipe, TheLayoutGivenIsTheRecordsOwn) {
    const RecordLayout record = record_layout();
    const std::size_t from_end = record.old_size_from_end;
    const std::string mark = record.bytes.substr(record.bytes.size() - 8);

    const std::regex layout(
        R"(eight bytes for each (\d+)-byte block of the new content, then its record, which )"
        R"(ends with `?(\w+)`?; the old content's size is in the eight bytes (\d+) from)");
    std::set<std::string> saying;
    for_each_match(layout,
                   [&](const Document& d, const std::string& paragraph, const std::smatch& m) {
                       SCOPED_TRACE(where(d, paragraph, m));
                       saying.insert(d.name);
                       EXPECT_EQ(std::stoul(m.str(1)), save::kBlock);
                       EXPECT_EQ(m.str(2), mark);
                       EXPECT_EQ(std::stoul(m.str(3)), from_end);
                   });
    for (const std::string& name : {kSafeSavePage, kManualPage}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(saying.count(name), 1u) << "does not say where the old content's size lies";
    }
}

// A property list, and the longer one a save writes over it: several
// blocks each, and a NUL and bytes of UTF-8 among them.
std::string plist_bytes(int keys, const std::string& line_end) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + line_end +
                       "<plist version=\"1.0\">" + line_end + "<dict>" + line_end;
    for (int i = 0; i < keys; ++i)
        text += "\t<key>Key" + std::to_string(i) + "</key>" + line_end + "\t<string>caf\xc3\xa9" +
                std::string(1, '\0') + std::to_string(i) + "</string>" + line_end;
    return text + "</dict>" + line_end + "</plist>" + line_end;
}

// Whether a file holds exactly `expected`; where it doesn't, its size and
// the first byte that differs.
testing::AssertionResult holds(const std::string& actual, const std::string& expected) {
    if (actual == expected) return testing::AssertionSuccess();
    const auto differ =
        std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    return testing::AssertionFailure()
           << actual.size() << " bytes, not " << expected.size()
           << ", the first difference at byte " << (differ.first - actual.begin());
}

// The recipe each document gives, run with /bin/sh on a backup that the
// save itself kept: a rewrite in place of a target with two hard links
// whose writes all fail, so that the old bytes can't go back either and the
// target is torn (here: its old bytes, grown to the new content's length).
// It puts the old bytes back over the target, its other link seeing them
// too, and removes the backup; where the target can't take or keep the
// bytes, or the backup is damaged, it stops, and both files stay as they
// were.
TEST(DocumentedBackupRecipe, TheRecipePutsARealBackupBackOrLeavesIt) {
    const std::string old_bytes = plist_bytes(40, "\n");
    const std::string new_bytes = plist_bytes(55, "\r\n");
    // How a case spoils the files before the recipe runs: the folder, and
    // the backup's name in it.
    using Spoil = std::function<void(const scratch::Folder&, const std::string&)>;
    struct Case {
        const char* what;
        Spoil spoil;
        bool unprivileged;  // run as user 65534 when the suite runs as root
        bool put_back;
        std::string said;  // what the commands, stopped, say on standard error
    };
    const Spoil none = [](const scratch::Folder&, const std::string&) {};
    const Case cases[] = {
        {"a backup the save kept", none, false, true, ""},
        {"a target that can't be written",
         [](const scratch::Folder& f, const std::string&) {
             // The folder open to all, so that the backup could go.
             fs::permissions(f.dir(), fs::perms::all);
             fs::permissions(f.dir() / "Info.plist", fs::perms(0444));
         },
         true, false, "Permission denied"},
        {"a target that takes the bytes and keeps none (a link to /dev/null)",
         [](const scratch::Folder& f, const std::string&) {
             fs::remove(f.dir() / "Info.plist");
             fs::create_symlink("/dev/null", f.dir() / "Info.plist");
         },
         false, false, "EOF on Info.plist"},
        {"a backup whose end was cut off",
         [](const scratch::Folder& f, const std::string& backup) {
             fs::resize_file(f.dir() / backup, fs::file_size(f.dir() / backup) - 1);
         },
         false, false, ""},
        {"a backup whose old size lies past its end",
         [](const scratch::Folder& f, const std::string& backup) {
             std::string bytes = f.read(backup);
             const std::size_t at = bytes.size() - record_layout().old_size_from_end;
             std::uint64_t size = bytes.size();
             for (std::size_t i = 0; i < 8; ++i, size >>= 8)
                 bytes[at + i] = static_cast<char>(size & 0xff);
             f.write(backup, bytes);
         },
         false, false, ""},
    };
    for (const std::string& page : {kSafeSavePage, kManualPage}) {
        const std::vector<Example> recipes = recipes_in(document(page));
        ASSERT_EQ(recipes.size(), 1u) << page;
        for (const Case& c : cases) {
            SCOPED_TRACE(page + ": " + c.what);
            scratch::Folder folder(QUORVEL_PROGRAM);
            folder.write("Info.plist", old_bytes);
            fs::create_hard_link(folder.dir() / "Info.plist", folder.dir() / "link.plist");
            seam::FaultyFileSystem system({{seam::Op::write_target, 1, 0}});
            const save::SaveResult saved = save::replace_file(
                folder.path("Info.plist"),
                [&](io::ByteSink& sink, io::ByteSource&) {
                    return sink.write(new_bytes.data(), new_bytes.size());
                },
                system);
            ASSERT_EQ(saved.stage, save::SaveStage::write);
            const std::set<std::string> known = {scratch::kProgramName, "Info.plist", "link.plist"};
            const std::set<std::string> left = folder.others(known);
            ASSERT_EQ(left.size(), 1u) << "the save kept no backup, or several";
            const std::string backup = *left.begin();
            ASSERT_EQ(backup.rfind("Info.plist" + std::string(save::kTempInfix), 0), 0u);
            ASSERT_TRUE(backup.ends_with(save::kBackupSuffix)) << backup;
            const std::string torn = folder.read("Info.plist");
            ASSERT_NE(torn, old_bytes) << "the target is not torn: the case shows nothing";
            c.spoil(folder, backup);
            const std::string kept = folder.read(backup);

            std::string script = "b=" + backup + "\n";
            for (std::size_t i = 1; i < recipes[0].lines.size(); ++i)
                script += recipes[0].lines[i] + "\n";
            scratch::Options options;
            options.unprivileged = c.unprivileged && ::geteuid() == 0;
            const scratch::Result r = folder.run_program("/bin/sh", {"-c", script}, options);

            EXPECT_EQ(r.out, "");
            if (c.put_back) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
                EXPECT_TRUE(holds(folder.read("Info.plist"), old_bytes)) << "the target";
                EXPECT_TRUE(holds(folder.read("link.plist"), old_bytes)) << "its other link";
                EXPECT_EQ(folder.others(known), std::set<std::string>{}) << "the backup stays";
            } else {
                EXPECT_NE(r.status, 0) << "the commands ended as if they had put the backup back";
                EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
                EXPECT_EQ(folder.others(known), left) << "the backup is gone";
                EXPECT_TRUE(holds(folder.read(backup), kept)) << "the backup";
                EXPECT_TRUE(holds(folder.read("link.plist"), torn)) << "the target";
            }
        }
    }
}

// ---- The version --------------------------------------------------------

// The project's version, the newest entry of debian/changelog, is the one
// the manual page's header and every package name in the documents give.
TEST(DocumentedVersion, TheDocumentsGiveTheProjectsVersion) {
    std::smatch m;
    const std::string changelog = read_whole(kSource / "debian/changelog");
    ASSERT_TRUE(std::regex_search(changelog, m, std::regex(R"(^quorvel \((\d+\.\d+\.\d+)\))")));
    const std::string version = m.str(1);

    const std::string& page = document(kManualPage).source;
    ASSERT_TRUE(
        std::regex_search(page, m, std::regex(R"re(\n\.TH QUORVEL 1 \S+ "Quorvel ([^"]*)")re")))
        << "the manual page's header";
    EXPECT_EQ(m.str(1), version) << "the manual page's header";

    const std::regex package(R"(quorvel[_-](\d+\.\d+\.\d+)[_-])");
    for_each_match(package,
                   [&](const Document& d, const std::string& paragraph, const std::smatch& p) {
                       SCOPED_TRACE(where(d, paragraph, p));
                       EXPECT_EQ(p.str(1), version);
                   });
}

}  // namespace
