// The reports as a browser reads them: a verbose full report and its summary are parsed by
// headless Chromium, and every link of the preamble, the sections, the listings and the
// summary must land on an anchor of the parsed document (or on an existing file).
#include "monitor/engine/engine_test_support.hpp"
#include "monitor/report/report.hpp"
#include "monitor/stream/report_stream.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace pelidor::test {
namespace {

const char* const CHROMIUM = "/usr/bin/chromium";

// Loads both reports through the browser's own HTML parser and lists their anchors and links.
const char* const PROBE_PAGE = R"(<html><body><pre id="out"></pre><script>
function load(f) {
  var r = new XMLHttpRequest(); r.open('GET', f, false); r.send();
  return new DOMParser().parseFromString(r.responseText, 'text/html');
}
var lines = [];
['run_full.html', 'run.html', 'stored/run_full.html', 'stored/run.html'].forEach(function (f) {
  var d = load(f);
  d.querySelectorAll('a[name]').forEach(function (a) {
    lines.push('ANCHOR\t' + f + '\t' + a.getAttribute('name')); });
  d.querySelectorAll('a[href]').forEach(function (a) {
    lines.push('LINK\t' + f + '\t' + a.getAttribute('href')); });
});
document.getElementById('out').textContent = lines.join('\n');
</script></body></html>)";

std::tm fixed_clock() {
    std::tm t{};
    t.tm_year = 126;
    t.tm_mday = 1;
    return t;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string unescape(std::string s) {
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities) {
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1))
            s.replace(at, std::strlen(from), to);
    }
    return s;
}

class BrowserTest : public EngineFixture {
protected:
    void SetUp() override {
        if (::access(CHROMIUM, X_OK) != 0)
            GTEST_SKIP() << "headless Chromium not installed at " << CHROMIUM
                         << "; browser test skipped";
        EngineFixture::SetUp();
        char pattern[] = "/tmp/pelidor_browser_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        previous_folder_ = cwd;
        ASSERT_EQ(::chdir(folder_.c_str()), 0);
        set_report_clock(fixed_clock);
    }
    void TearDown() override {
        if (folder_.empty()) return;
        report_context() = ReportContext{};
        set_report_clock(nullptr);
        EngineFixture::TearDown();
        apf_collect();
        ASSERT_EQ(::chdir(previous_folder_.c_str()), 0);
        EXPECT_EQ(std::system(("rm -rf '" + folder_ + "'").c_str()), 0);
    }

    // Runs the probe page; returns the lines it wrote.
    std::vector<std::string> probe() {
        {
            std::ofstream page("probe.html");
            page << PROBE_PAGE;
        }
        const std::string command =
            std::string("timeout 60 ") + CHROMIUM +
            " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
            " --disable-background-networking --disable-component-update --disable-sync"
            " --allow-file-access-from-files --user-data-dir='" +
            folder_ + "/profile' --dump-dom 'file://" + folder_ +
            "/probe.html' > dom.txt 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
        const std::string dom = read_file("dom.txt");
        const size_t open = dom.find("<pre id=\"out\">");
        const size_t close = dom.find("</pre>");
        std::vector<std::string> lines;
        if (open == std::string::npos || close == std::string::npos) return lines;
        std::stringstream body(unescape(dom.substr(open + 14, close - open - 14)));
        for (std::string line; std::getline(body, line);) lines.push_back(line);
        return lines;
    }

    // Probes the reports of the current folder; every fragment link must name an anchor of its
    // target and every plain link an existing file. Returns the anchors found per file.
    std::map<std::string, std::set<std::string>> check_links() {
        const std::vector<std::string> lines = probe();
        EXPECT_FALSE(lines.empty()) << "the browser produced no DOM";
        std::map<std::string, std::set<std::string>> anchors; // file -> anchor names
        std::vector<std::pair<std::string, std::string>> links;
        for (const std::string& line : lines) {
            std::stringstream fields(line);
            std::string what, file, value;
            std::getline(fields, what, '\t');
            std::getline(fields, file, '\t');
            std::getline(fields, value);
            if (what == "ANCHOR") anchors[file].insert(value);
            if (what == "LINK") links.emplace_back(file, value);
        }
        int fragment_links = 0;
        for (const auto& [file, href] : links) {
            SCOPED_TRACE(file + " -> " + href);
            const size_t hash = href.find('#');
            std::string target = hash == std::string::npos ? href : href.substr(0, hash);
            if (target.rfind("./", 0) == 0) target = target.substr(2);
            // Relative to the folder of the file holding the link.
            const size_t slash = file.rfind('/');
            if (target.empty())
                target = file;
            else if (slash != std::string::npos)
                target = file.substr(0, slash + 1) + target;
            if (hash == std::string::npos) {
                struct stat st {};
                EXPECT_EQ(::stat(target.c_str(), &st), 0);
                continue;
            }
            ++fragment_links;
            EXPECT_TRUE(anchors[target].count(href.substr(hash + 1)));
        }
        // Preamble (2), returns (2), name links of the sections and listings, summary rows (2).
        // Preamble, returns, name links of the sections and listings, summary rows.
        EXPECT_GE(fragment_links, 16);
        return anchors;
    }

    std::string folder_;
    std::string previous_folder_;
};

void make_known(FormulaNode* n, double upper) {
    apf_assign(n->origin, apf_zero);
    apf_assign(n->known->lower, apf_zero);
    apf_assign(n->known->upper, apf_from_double(upper));
    n->known->lower_state = LOWER_CLOSED;
    n->known->upper_closed = 1;
}

TEST_F(BrowserTest, EveryLinkOfTheReportsLandsOnAnAnchor) {
    // Hazard 0 is detected: (alarm & q) with alarm = p | F[0, 2] e^; hazard 1 is the alias
    // alarm itself and stays clean. Both sections list their sub-formulas (verbose).
    FormulaNode* p = create_proposition("p", 0, nullptr);
    FormulaNode* q = create_proposition("q", 1, nullptr);
    FormulaNode* e = create_proposition("e", 2, "^");
    FormulaNode* f = create_offset(e, KIND_F, 1, 1, 0, 2);
    FormulaNode* alarm = create_bool(p, f, KIND_OR);
    node_set_name(*alarm, "alarm");
    FormulaNode* h0 = create_bool(alarm, q, KIND_AND);
    node_set_hazard_name(*h0, "h0");
    for (FormulaNode* n : {p, q, e, f, alarm, h0}) make_known(n, 4);
    Elem held{LOWER_CLOSED, 0, apf_one, apf_from_double(2), nullptr, nullptr, nullptr};
    elem_list_append_copy(h0->result, held);

    ReportContext& ctx = report_context();
    ctx.report_name = "run";
    ctx.summary_path = "./run.html";
    ctx.full_report_path = "./run_full.html";
    ctx.image_reference = "file:///nowhere/pelidor.jpg";
    ctx.verbose = true;
    ApfRef stop(apf_max), now(apf_from_double(4));
    ctx.start_date = apf_zero;
    ctx.stop_date = stop.get();
    ctx.hazards = {{h0, "h0", "first", false}, {alarm, "h1", "", false}};
    ctx.hazards[0].detection_date = now.get();

    // Beside it, the stored verbose report of a whole monitor run; one browser start reads both.
    ASSERT_EQ(::mkdir("stored", 0700), 0);
    const std::string golden = std::string(PELIDOR_REPORT_GOLDEN_DIR) + "/verbose_clean/";
    for (const char* file : {"run_full.html", "run.html"}) {
        std::ofstream(std::string("stored/") + file, std::ios::binary) << read_file(golden + file);
    }

    ASSERT_TRUE(report_stream_open(ctx.full_report_path));
    write_report_header(report_out());
    report_write("\n<BR>\n<BR>Model Name : plant");
    write_preamble();
    open_summary();
    write_summary_row(0, STATUS_DETECTED);
    ctx.hazards[0].detected = true;
    write_detection_section(0);
    write_closing_part();
    report_stream_close();
    close_summary_and_copy();

    const std::map<std::string, std::set<std::string>> anchors = check_links();
    // What the reports must offer: the hazards list, both hazard sections, the listings.
    for (const char* name : {"HazardsList", "form_0", "form_1", "form_h0_1", "form_alarm_1",
                             "form_e^_1", "form_alarm_2"}) {
        EXPECT_TRUE(anchors.at("run_full.html").count(name)) << name;
    }
    EXPECT_TRUE(anchors.at("stored/run_full.html").count("form_both_3"));
}

} // namespace
} // namespace pelidor::test
