// The status page at /: over HTTP, and in headless Chromium while batches
// arrive, with a screenshot kept in the build tree.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chromium.h"
#include "read_fixture.h"
#include "tavlek/logging.h"
#include "test_server.h"

namespace intake_test {
namespace {

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class StatusPageTest : public ::testing::Test {
  protected:
    httplib::Result GetPage(const ReadServer& server) {
        httplib::Client client = server.Client();
        httplib::Result result = client.Get("/");
        EXPECT_TRUE(result) << httplib::to_string(result.error());
        return result;
    }

    TestDatabase database;
    std::shared_ptr<Logging::RecentLinesWriter> errors =
        std::make_shared<Logging::RecentLinesWriter>(10);
};

// Hostile text everywhere the page shows outside text: only its escaped form
// reaches the page. The last 20 imports stored are shown, the newest first.
TEST_F(StatusPageTest, ShowsTheDatabaseCountersImportsKindsAndErrorsEscaped) {
    const std::string hostileId = "<script>alert('id')</script>";
    for (int i = 0; i < 21; ++i) {
        StoreBatch(database.dir(), {8, 2, 1, 1, "batch-" + std::to_string(i)});
    }
    StoreBatch(database.dir(), {7, 1, 2, 3, hostileId, "<b>merk & \"sett\"</b>"});
    Logging::Logger logger;
    logger.AddLogWriter(errors, Logging::Logger::LogLevelError);
    logger.Write(u"save failed: <img src=x onerror=alert(1)>", Logging::Logger::LogLevelError);
    ReadServer server({database.dir().string(), errors.get(), [] {
                           return std::vector<std::pair<std::string, std::string>>{
                               {"saves <stored>", "22"}, {"queue depth", "0"}};
                       }});

    const httplib::Result page = GetPage(server);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    const std::string& html = page->body;
    EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("<img"), std::string::npos);
    EXPECT_EQ(html.find("<b>merk"), std::string::npos);
    for (const std::string& escaped : std::vector<std::string>{
             "&lt;script&gt;alert(&#39;id&#39;)&lt;/script&gt;",
             "&lt;b&gt;merk &amp; &quot;sett&quot;",
             "save failed: &lt;img src=x onerror=alert(1)&gt;", "saves &lt;stored&gt;",
             "queue depth", std::string(">").append(database.dir().string()) + "<"}) {
        EXPECT_NE(html.find(escaped), std::string::npos) << escaped;
    }
    EXPECT_NE(html.find(tavlek::testing::OnServer() ? "server (PostgreSQL)" : "embedded (SQLite)"),
              std::string::npos);
    // The newest first, down to the twentieth: the hostile one, batch-20 ... batch-2.
    EXPECT_LT(html.find("alert(&#39;id&#39;)"), html.find("batch-20<"));
    EXPECT_LT(html.find("batch-20<"), html.find("batch-19<"));
    EXPECT_NE(html.find("batch-2<"), std::string::npos);
    EXPECT_EQ(html.find("batch-1<"), std::string::npos);
    EXPECT_EQ(Count(html, "<code>batch-"), 19u);
    // Imports per kind: 7/1 once, 8/2 21 times.
    EXPECT_NE(html.find("<td class=\"n\">7</td><td class=\"n\">1</td><td class=\"n\">1</td>"),
              std::string::npos);
    EXPECT_NE(html.find("<td class=\"n\">8</td><td class=\"n\">2</td><td class=\"n\">21</td>"),
              std::string::npos);
}

// A page that cannot read the database says why with a 503, and never that
// nothing is stored; what it has besides (counters, errors) it still shows.
TEST_F(StatusPageTest, ADatabaseThatCannotBeReadIs503WithTheReason) {
    StoreBatch(database.dir(), {1, 5, 1, 1, "stored"});
    tavlek::testing::WriteFile(database.dir() / "data" / tavlek::testing::DatabaseFileName(),
                               "this is no database\n");
    errors->WriteToLog(u"the last error");
    ReadServer server({database.dir().string(), errors.get(), {}});
    const httplib::Result page = GetPage(server);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 503);
    EXPECT_NE(page->body.find("The database cannot be read: cannot open database " +
                              database.dir().string() + ": status "),
              std::string::npos)
        << page->body;
    EXPECT_EQ(page->body.find("No import is stored"), std::string::npos);
    EXPECT_EQ(page->body.find("Imports per kind"), std::string::npos);
    EXPECT_NE(page->body.find("the last error"), std::string::npos);
}

// The page in a real browser while a thread stores batches: what it renders
// holds imports stored while it ran, and the screenshot is kept.
TEST_F(StatusPageTest, ChromiumRendersThePageWhileBatchesArrive) {
    for (int i = 0; i < 5; ++i) {
        StoreBatch(database.dir(), {1, 5, 2, 3, "terminal-3/" + std::to_string(i), "Bjørvika"});
    }
    StoreBatch(database.dir(), {2, 1, 1, 2, "", "uten id"});
    Logging::Logger logger;
    logger.AddLogWriter(errors, Logging::Logger::LogLevelError);
    logger.Write(u"batch terminal-9/1: 400 line 3, column 17: missing member PostType",
                 Logging::Logger::LogLevelError);
    std::atomic<int> stored{0};
    ReadServer server({database.dir().string(), errors.get(), [&] {
                           return std::vector<std::pair<std::string, std::string>>{
                               {"batches stored", std::to_string(6 + stored.load())},
                               {"batches refused", "1"},
                               {"queue depth", "0"}};
                       }});
    std::atomic<bool> done{false};
    std::thread arrivals([&] {
        for (int i = 0; !done; ++i) {
            StoreBatch(database.dir(), {1, 5, 1, 2, "terminal-4/" + std::to_string(i)});
            ++stored;
            // A pace a few terminals might keep, so that the page shows old and new.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    });
    const LoadedPage page =
        LoadInChromium(server.Url("/"), ScreenshotFile("status_page_routes.png"));
    done = true;
    arrivals.join();

    ASSERT_TRUE(Rendered(page));
    const std::string& html = page.dom.out;
    EXPECT_NE(html.find("<title>tavlek intake server</title>"), std::string::npos) << html;
    for (const std::string shown :
         {"terminal-4/", "missing member PostType", "batches refused", "Imports per kind"}) {
        EXPECT_NE(html.find(shown), std::string::npos) << shown << " in " << html;
    }
    EXPECT_NE(html.find("<td class=\"n\">2</td><td class=\"n\">1</td><td class=\"n\">1</td>"),
              std::string::npos)
        << "the kind 2/1 counts its one import";
    EXPECT_GT(stored.load(), 0) << "no batch arrived while the browser read the page";
}

}  // namespace
}  // namespace intake_test
