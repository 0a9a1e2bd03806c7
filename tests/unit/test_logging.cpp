/*
 * Drives the logging facility through its public calls and checks the result either in memory,
 * through handlers that store what they receive, or in real files in a per-test folder. The
 * facility's state is global to the process, so the fixture resets it before and after each test,
 * and tests use their own logger names. Handlers built from a JSON configuration are reached
 * through one shared list, since the configuration call does not return them. Later tests cover
 * deferred writing, where the moment a line reaches its file matters as much as its text, and
 * forked children show what survives a kill or an exit.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <vector>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/http.hpp"
#include "base/logging.hpp"
#include "test_logging_fixture.hpp"

using gatewarden::Json;
namespace logging = gatewarden::logging;

namespace {

// Keeps "<logger> <LEVEL> <message>" of every record it receives.
class RecordingHandler : public logging::Handler {
  public:
    // Builds its own string at once instead of keeping the record, so the stored lines stay as
    // they were whatever later happens to the record object.
    void emit(const logging::LogRecord& record) override {
        lines.push_back(record.name + " " + record.levelname + " " + record.message);
    }
    // Counts calls instead of setting a flag, so a handler closed twice would show up as 2 where a
    // test expects 1.
    void close() override { ++closed; }
    std::vector<std::string> lines;
    int closed = 0;
};

// Holds the recorders that the registered factory makes, in order of creation: index 0 comes from
// the first configuration of a test and index 1 from the second. The shared ownership keeps a
// replaced recorder readable after the facility has let go of it.
std::vector<std::shared_ptr<RecordingHandler>>& recorders() {
    static std::vector<std::shared_ptr<RecordingHandler>> made;
    return made;
}

// Registers "tests.Recorder" as a side effect of construction, so that a function-local static of
// this type runs the registration once. The factory ignores its JSON argument. A handler's level
// therefore has to be applied by the configuration code and not here.
struct RecorderClass {
    RecorderClass() {
        logging::registerHandlerClass("tests.Recorder", [](const Json&) {
            auto handler = std::make_shared<RecordingHandler>();
            recorders().push_back(handler);
            return handler;
        });
    }
};

// Gives each test a reset facility, an empty recorder list and its own folder. Tests that turn
// deferral on switch it off themselves at their end.
class LoggingTest : public testing::Test {
  protected:
    // The reset comes first, so that nothing a previous test left behind is active while the
    // recorder list and the folder are made anew.
    void SetUp() override {
        logging::resetForTests();
        // Constructed in the first test of the process only, while the reset runs before each one.
        // Configurations in later tests can thus name "tests.Recorder" only because the
        // registration outlives a reset.
        static RecorderClass registered;
        recorders().clear();
        // The running test's name is part of the folder name, which keeps the files of different
        // tests apart even where they use the same file name, such as "run.log".
        folder_ = std::make_unique<gatewarden::testing_support::TempFolder>(
            "logging_" +
            std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        dir_ = folder_->path();
    }
    // Runs before the fixture's members are destroyed, so the facility is reset while the folder
    // object still exists.
    void TearDown() override { logging::resetForTests(); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Sees what has reached the file, not what is still waiting in a buffer of the process. It
    // must not count as a flush point itself: the deferral tests call it to prove that a line has
    // not been written yet.
    static std::string read(const std::string& file) {
        return gatewarden::testing_support::read_text(file);
    }

    std::unique_ptr<gatewarden::testing_support::TempFolder> folder_;
    std::filesystem::path dir_;
};

// Makes a version 1 configuration with a single handler "rec". Loggers that want it must list it.
// With the default argument the "root" key is left out altogether, which is a different
// configuration from one with an empty root section.
Json recorderConfig(const Json& loggers, const Json& root = Json::object()) {
    Json config = {{"version", 1},
                   {"handlers", {{"rec", {{"class", "tests.Recorder"}}}}},
                   {"loggers", loggers}};
    if (!root.empty()) {
        config["root"] = root;
    }
    return config;
}

}  // namespace

TEST_F(LoggingTest, ChildLoggerMadeBeforeItsParentIsAdoptedByIt) {
    // "a.b.c" first hangs below the root; making "a" puts it below "a", and
    // making "a.b" later puts it below "a.b", which itself hangs below "a".
    auto& abc = logging::getLogger("t1.b.c");
    EXPECT_EQ(abc.parent(), &logging::getLogger());
    auto& a = logging::getLogger("t1");
    EXPECT_EQ(abc.parent(), &a);
    auto& ab = logging::getLogger("t1.b");
    EXPECT_EQ(abc.parent(), &ab);
    EXPECT_EQ(ab.parent(), &a);
    // Names that only share a prefix are not children.
    auto& other = logging::getLogger("t1bc.x");
    EXPECT_EQ(other.parent(), &logging::getLogger());
    // Addresses are compared, not names: both spellings must give one and the same object. The
    // parent checks above rest on the same rule, that a logger keeps its address once made.
    EXPECT_EQ(&logging::getLogger("root"), &logging::getLogger(""));
}

// The level is tested at the logger the call is made on, with the first level found on the way up.
// After that a passing line is filtered by each handler's own level, not by the levels of the
// loggers it climbs through.
TEST_F(LoggingTest, EffectiveLevelPropagationAndHandlerLevels) {
    auto& parent = logging::getLogger("t2");
    auto& child = logging::getLogger("t2.child");
    auto top = std::make_shared<RecordingHandler>();
    auto strict = std::make_shared<RecordingHandler>();
    // ERROR is 40 and the logger's limit is INFO, so this handler is offered both passing lines
    // and takes just the second one.
    strict->setLevel(logging::ERROR);
    parent.addHandler(top);
    parent.addHandler(top);  // attached once
    parent.addHandler(strict);
    // Set on the parent alone. The child has no level of its own, so its debug line is dropped
    // because of this one.
    parent.setLevel(logging::INFO);

    EXPECT_EQ(child.getEffectiveLevel(), logging::INFO);
    child.debug("below the inherited level");
    child.info("info");
    child.error("error");
    // Two lines, not four: adding the same handler twice must not double its output.
    EXPECT_EQ(top->lines, (std::vector<std::string>{"t2.child INFO info", "t2.child ERROR error"}));
    EXPECT_EQ(strict->lines, (std::vector<std::string>{"t2.child ERROR error"}));

    // Not propagating stops at the child; a disabled logger drops everything,
    // while its children still reach its handlers.
    auto own = std::make_shared<RecordingHandler>();
    child.addHandler(own);
    child.setPropagate(false);
    child.warning("own only");
    EXPECT_EQ(own->lines.back(), "t2.child WARNING own only");
    // The count is still 2 from before, so the warning went to the child's own handler and no
    // further up.
    EXPECT_EQ(top->lines.size(), 2u);

    parent.setDisabled(true);
    parent.critical("dropped");
    // This logger is made after its parent was disabled. It takes its level from that parent and
    // its line arrives at the parent's handler, because the disabled state is looked at on the
    // calling logger only.
    logging::getLogger("t2.other").critical("still passes");
    EXPECT_EQ(top->lines.back(), "t2.other CRITICAL still passes");
}

TEST_F(LoggingTest, RecordWithNoHandlerGoesToLastResortFromWarning) {
    auto& lonely = logging::getLogger("t3.lonely");
    // Lets the info line pass the logger, so that its absence from standard error can only come
    // from the last resort's own threshold.
    lonely.setLevel(logging::DEBUG);
    testing::internal::CaptureStderr();
    lonely.info("not shown");
    // The percent sign shows that the message is not treated as a format when it is printed.
    lonely.warning("shown 100% as is");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "shown 100% as is\n");

    // A handler anywhere on the way, even one whose level lets nothing pass,
    // keeps the last resort quiet.
    auto quiet = std::make_shared<RecordingHandler>();
    quiet->setLevel(logging::CRITICAL);
    // Attached one level up and after the child was made, so the search has to climb to find it.
    // It refuses ERROR, yet being found is enough, and standard error stays empty.
    logging::getLogger("t3").addHandler(quiet);
    testing::internal::CaptureStderr();
    lonely.error("swallowed");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(LoggingTest, FormatterFieldsAndTimeForm) {
    logging::LogRecord record;
    record.name = "gatewarden.lib.ngw";
    record.levelno = logging::WARNING;
    record.levelname = "WARNING";
    record.message = "50% done";
    // The last three digits, 123, are the milliseconds the pattern below expects. Date and time
    // are matched by shape alone because they depend on the machine's time zone.
    record.created = gatewarden::clock::TimePoint{std::chrono::milliseconds{1700000000123}};
    const logging::Formatter extend("%(asctime)s - %(name)s - %(levelname)s - %(message)s %%");
    EXPECT_TRUE(std::regex_match(
        extend.format(record),
        std::regex(
            R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,123 - gatewarden.lib.ngw - WARNING - 50% done %)")))
        << extend.format(record);
    // The error text goes on a new line after the formatted one although the format names no field
    // for it.
    record.exc_text = "Traceback (most recent call last):\nKeyError: 'x'";
    EXPECT_EQ(logging::Formatter("%(levelno)s %(message)s").format(record),
              "30 50% done\nTraceback (most recent call last):\nKeyError: 'x'");
    // Four different refusals: no field at all, an unknown field, a conversion other than "s", and
    // a percent sign that starts neither a field nor "%%". They are raised on construction, so a
    // bad format fails before any line is logged.
    for (const char* bad : {"no fields", "%(module)s", "%(message)d", "50% %(message)s"}) {
        EXPECT_THROW(logging::Formatter{bad}, gatewarden::ValueError) << bad;
    }
}

TEST_F(LoggingTest, LevelNamesAndMembersAddedAtRunTime) {
    EXPECT_EQ(logging::getLevelName(15), "Level 15");
    EXPECT_FALSE(logging::levelNumber("DETAIL"));
    EXPECT_TRUE(logging::facilityHasMember("INFO"));
    EXPECT_TRUE(logging::facilityHasMember("basicConfig"));
    EXPECT_FALSE(logging::facilityHasMember("findCaller"));
    EXPECT_TRUE(logging::loggerTypeHasMember("findCaller"));
    EXPECT_FALSE(logging::loggerTypeHasMember("detail"));

    // Made before the level method exists, to show that adding the method reaches loggers already
    // handed out and not just new ones.
    auto& before = logging::getLogger("t5.before");
    EXPECT_FALSE(before.hasMethod("detail"));
    EXPECT_THROW(before.detail("x"), gatewarden::AttributeError);

    // The name, the member and the method are separate registrations. The checks below use all
    // three: number to name and back, "DETAIL" as a member of the facility, and "detail" both
    // there and on the logger type.
    logging::addLevelName(15, "DETAIL");
    logging::addLevelMember("DETAIL", 15);
    logging::addLevelMethod("detail", 15);
    EXPECT_EQ(logging::getLevelName(15), "DETAIL");
    EXPECT_EQ(logging::levelNumber("DETAIL"), 15);
    EXPECT_EQ(logging::toLevel("DETAIL"), 15);
    EXPECT_TRUE(logging::facilityHasMember("DETAIL"));
    EXPECT_TRUE(logging::facilityHasMember("detail"));
    EXPECT_TRUE(logging::loggerTypeHasMember("detail"));

    auto rec = std::make_shared<RecordingHandler>();
    before.addHandler(rec);
    before.setLevel(15);
    before.detail("made before");
    logging::getLogger("t5.before.after").detail("made after");
    logging::getLogger().setLevel(15);
    // Root gets the same recorder only after the first two lines. Attached earlier, it would have
    // received those lines a second time by propagation and the expected list would hold five
    // entries.
    logging::getLogger().addHandler(rec);
    logging::callFacilityMethod("detail", "through root");
    EXPECT_EQ(rec->lines, (std::vector<std::string>{"t5.before DETAIL made before",
                                                    "t5.before.after DETAIL made after",
                                                    "root DETAIL through root"}));
    EXPECT_THROW(logging::toLevel("NOPE"), gatewarden::ValueError);
}

// Applies one configuration twice and follows both handlers across the change. The values are
// written in mixed forms on purpose of coverage: levels as a number and as a name, propagation as
// 0 instead of false, and "file" listed twice for one logger.
TEST_F(LoggingTest, DictConfigClosesRebuildsAndAttachesOnce) {
    const Json config = {
        {"version", 1},
        {"formatters",
         {{"simpleTime", {{"format", "%(asctime)s %(message)s"}}},
          {"simple", {{"format", "%(message)s"}}}}},
        {"handlers",
         {{"file",
           {{"class", "logging.FileHandler"},
            {"formatter", "simple"},
            {"level", 15},
            {"filename", path("run.log")},
            {"mode", "a"}}},
          {"rec", {{"class", "tests.Recorder"}, {"level", "ERROR"}}}}},
        {"loggers",
         {{"t6", {{"handlers", {"file", "rec", "file"}}, {"level", 10}, {"propagate", 0}}}}},
        {"root", {{"level", 50}, {"handlers", Json::array()}}}};
    logging::dictConfig(config);
    // Not named in the configuration but below "t6", so the second configuration leaves it enabled
    // and this reference goes on working through the newly built handlers.
    auto& module = logging::getLogger("t6.module");
    module.info("first");
    module.error("bad");
    logging::dictConfig(config);  // the run log goes on in append mode
    module.info("second");
    // With mode "w" the second configuration would have emptied the file and left "second" alone
    // in it.
    EXPECT_EQ(read(path("run.log")), "first\nbad\nsecond\n");
    // Asserted rather than expected, since the lines below index into the list. There is one
    // recorder per configuration, although "rec" is the same name in both.
    ASSERT_EQ(recorders().size(), 2u);
    EXPECT_EQ(recorders()[0]->closed, 1);  // closed by the second configuration
    // The recorder's level is ERROR, so "first" never got to it. For the same reason the second
    // recorder is empty: the one line logged after it was made is an info line.
    EXPECT_EQ(recorders()[0]->lines, (std::vector<std::string>{"t6.module ERROR bad"}));
    EXPECT_TRUE(recorders()[1]->lines.empty());
    // Three names were listed and two handlers are attached, because the repeated "file" counts
    // once.
    EXPECT_EQ(logging::getLogger("t6").handlers().size(), 2u);
    EXPECT_FALSE(logging::getLogger("t6").propagate());
}

TEST_F(LoggingTest, DictConfigDisablesLoggersOutsideNamedTreesAndResetsChildren) {
    // Shares the letters "t7" with the configured logger but is not below it in the dotted tree,
    // so it is treated as an outsider and disabled.
    auto& outside = logging::getLogger("t7other.mod");
    auto& child = logging::getLogger("t7.child");
    child.setLevel(logging::CRITICAL);
    child.setPropagate(false);
    auto stray = std::make_shared<RecordingHandler>();
    child.addHandler(stray);

    // "rec" is attached both to "t7" and to root. With propagation off at "t7", a line from its
    // child is recorded once and not twice.
    logging::dictConfig(
        recorderConfig({{"t7", {{"handlers", {"rec"}}, {"level", 10}, {"propagate", false}}}},
                       {{"level", 50}, {"handlers", {"rec"}}}));
    auto& rec = *recorders().at(0);
    EXPECT_TRUE(outside.disabled());
    EXPECT_FALSE(child.disabled());
    EXPECT_EQ(child.level(), logging::NOTSET);
    EXPECT_TRUE(child.propagate());
    EXPECT_TRUE(child.handlers().empty());

    outside.critical("existing outside: dropped");
    child.info("child reaches the named logger");
    // Made after the configuration, so it was not there to be disabled. Having no level it takes
    // root's 50: the error line at 40 is dropped and the critical one at 50 passes.
    auto& later = logging::getLogger("t7late");
    later.error("made later, below root's level: dropped");
    later.critical("made later, critical: through root");
    EXPECT_EQ(rec.lines,
              (std::vector<std::string>{"t7.child INFO child reaches the named logger",
                                        "t7late CRITICAL made later, critical: through root"}));

    // A logger named again is switched back on; keeping existing loggers
    // leaves them as they are.
    Json keep = recorderConfig({{"t7other.mod", Json::object()}});
    // Names "t7other.mod" and no longer "t7", so the two swap roles: the first is enabled again
    // and the second is now the one outside the named trees.
    logging::dictConfig(keep);
    EXPECT_FALSE(outside.disabled());
    EXPECT_TRUE(logging::getLogger("t7").disabled());
    // A logger below a named one keeps the switched-off state an earlier
    // configuration gave it.
    auto& grandchild = logging::getLogger("t7other.mod.sub");
    grandchild.setDisabled(true);
    grandchild.setLevel(logging::ERROR);
    // "t7other" has not been configured before. The logger two levels below it gets its level
    // cleared like a child, but its disabled state is left alone, so a reset of children is not
    // the same as enabling them.
    logging::dictConfig(recorderConfig({{"t7other", Json::object()}}));
    EXPECT_TRUE(grandchild.disabled());
    EXPECT_EQ(grandchild.level(), logging::NOTSET);
    // With this flag off, loggers outside the named trees are not disabled. "t7" still changes,
    // from disabled to enabled, because being named switches a logger on whatever the flag says.
    keep["disable_existing_loggers"] = false;
    keep["loggers"] = {{"t7", Json::object()}};
    logging::dictConfig(keep);
    EXPECT_FALSE(outside.disabled());
    EXPECT_FALSE(logging::getLogger("t7").disabled());
}

TEST_F(LoggingTest, DictConfigRefusesBadMappingsClearly) {
    // Pairs a faulty mapping with the full text of its error. The text names the item at fault
    // first and then the type and message of the inner error. A TypeError from a missing file name
    // also comes out wrapped in a ValueError.
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json{{"handlers", Json::object()}}, "dictionary doesn't specify a version"},
        {Json{{"version", 2}}, "Unsupported version: 2"},
        {recorderConfig({{"t8", {{"handlers", {"missing"}}}}}),
         "Unable to configure logger 't8': ValueError: Unable to add handler 'missing'"},
        {Json{{"version", 1}, {"handlers", {{"h", {{"class", "no.Such"}}}}}},
         "Unable to configure handler 'h': ValueError: Cannot resolve 'no.Such'"},
        {Json{{"version", 1},
              {"handlers", {{"h", {{"class", "logging.StreamHandler"}, {"formatter", "nope"}}}}}},
         "Unable to configure handler 'h': ValueError: Unable to set formatter 'nope'"},
        {Json{{"version", 1},
              {"handlers", {{"h", {{"class", "logging.StreamHandler"}, {"level", "LOUD"}}}}}},
         "Unable to configure handler 'h': ValueError: Unknown level: 'LOUD'"},
        {Json{{"version", 1}, {"handlers", {{"h", {{"class", "logging.FileHandler"}}}}}},
         "Unable to configure handler 'h': TypeError: FileHandler.__init__() missing 1 required "
         "positional argument: 'filename'"},
    };
    for (const auto& [config, message] : cases) {
        try {
            logging::dictConfig(config);
            // Reached only when the call did not throw, since otherwise a wrongly accepted mapping
            // would pass unnoticed. An error of another type is not caught here and fails the test
            // as well.
            ADD_FAILURE() << "accepted " << config.dump();
        } catch (const gatewarden::ValueError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
    // Kept apart from the table because only the type of the error is checked here: the folder
    // does not exist, so the file cannot be opened.
    const Json unopenable = {
        {"version", 1},
        {"handlers",
         {{"h", {{"class", "logging.FileHandler"}, {"filename", path("no/such/dir/x.log")}}}}}};
    EXPECT_THROW(logging::dictConfig(unopenable), gatewarden::ValueError);
}

TEST_F(LoggingTest, ExceptionAttachesTheErrorBeingHandled) {
    auto& log = logging::getLogger("t9");
    auto out = std::make_shared<logging::FileHandler>(path("t9.log"), "w");
    log.addHandler(out);
    try {
        throw gatewarden::KeyError("vpc_id");
    } catch (const std::exception&) {
        // The error is not passed as an argument. The call takes it from the handler it runs in,
        // so it has to be made inside the catch block.
        log.exception("  **Error** 'vpc_id'");
    }
    const std::string text = read(path("t9.log"));
    // Searching backwards from position 0 can match at the very start only, which makes this a
    // check of the beginning of the text. The leading blanks of the message must be kept.
    EXPECT_EQ(text.rfind("  **Error** 'vpc_id'\nTraceback (most recent call last):\n", 0), 0u)
        << text;
    // The line breaks on both sides demand that the error's type and text stand on a line of their
    // own.
    EXPECT_NE(text.find("\nKeyError: 'vpc_id'\n"), std::string::npos) << text;
}

// With deferral on, the lines of file and stream handlers reach their files at
// the next point where the process acts outside itself, and at its end; a
// kill between two such points loses only the lines logged since the last.
TEST_F(LoggingTest, DeferredLinesReachTheirFilesBeforeEachOutsideAction) {
    const std::string log_path = path("run.log");
    const std::string stream_path = path("stream.log");
    std::FILE* stream = std::fopen(stream_path.c_str(), "w");
    ASSERT_NE(stream, nullptr);
    logging::buffer_log_stream(stream);  // as the program gives standard error
    auto handler = std::make_shared<logging::FileHandler>(log_path);
    auto stream_handler = std::make_shared<logging::StreamHandler>(stream);
    auto& logger = logging::getLogger("gatewarden.deferred");
    logger.setLevel(logging::INFO);
    logger.addHandler(handler);
    logger.addHandler(stream_handler);
    logging::defer_log_writes(true);
    gatewarden::clock::FakeClock fake_clock;
    const std::string other = path("other.json");
    struct Point {
        const char* what;
        std::function<void()> act;
    };
    // The order matters for the first three: the write creates the file that the read opens and
    // the removal deletes. The request is expected to fail, so the lines must be out before the
    // action and not depend on its success.
    const std::vector<Point> points = {
        {"a file written", [&] { gatewarden::files::write_atomic(other, "{}"); }},
        {"a file read", [&] { gatewarden::files::read_file(other); }},
        {"a file removed", [&] { gatewarden::files::remove_file(other); }},
        {"a wait", [&] { gatewarden::clock::sleep_for(std::chrono::seconds(15)); }},
        {"a request",
         [&] {
             gatewarden::http::Request request;
             request.url = "http://127.0.0.1:1/";  // refused at once
             request.connect_timeout = std::chrono::milliseconds(2000);
             EXPECT_ANY_THROW(gatewarden::http::curl_transport()->send(request));
         }},
    };
    std::string expected;
    for (const auto& point : points) {
        logger.info(std::string("before ") + point.what);
        // Checked before the action as well as after it. Without this, a facility that wrote each
        // line at once would pass too.
        EXPECT_EQ(read(log_path), expected) << point.what << ": written before its time";
        EXPECT_EQ(read(stream_path), expected) << point.what << ": written before its time";
        point.act();
        expected += std::string("before ") + point.what + "\n";
        EXPECT_EQ(read(log_path), expected) << point.what;
        EXPECT_EQ(read(stream_path), expected) << point.what;
    }

    // A process killed between two points keeps what the last point wrote;
    // one that ends normally keeps every line.
    for (const bool killed : {true, false}) {
        // The last action has emptied the buffers, so the child starts with none of the parent's
        // lines waiting. Lines still waiting here would exist in both processes and could be
        // written twice.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            logger.info(killed ? "logged, then killed" : "logged, then ended");
            if (killed) {
                ::raise(SIGKILL);
            }
            // The _exit call after it runs no exit handlers and flushes no streams, so the line
            // can reach the files through this shutdown alone.
            logging::shutdown();
            ::_exit(0);
        }
        int status = 0;
        // Waiting makes sure the child is finished before its files are read. The stream was
        // opened before the fork, so both processes share its file position, and what the parent
        // writes later lands after the child's lines.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (!killed) {
            expected += "logged, then ended\n";
        }
        EXPECT_EQ(read(log_path), expected) << (killed ? "killed" : "ended");
        EXPECT_EQ(read(stream_path), expected) << (killed ? "killed" : "ended");
    }
    // One that exits from elsewhere, without the facility's shutdown, keeps
    // every line as well.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        logger.info("logged, then exited");
        // Runs exit handlers and the destructors of static objects but not those of this
        // function's locals, so the waiting lines cannot rely on the two handlers being destroyed.
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    expected += "logged, then exited\n";
    EXPECT_EQ(read(log_path), expected) << "exited";
    EXPECT_EQ(read(stream_path), expected) << "exited";
    logging::defer_log_writes(false);
    logger.info("at once");
    EXPECT_EQ(read(log_path), expected + "at once\n");
    EXPECT_EQ(read(stream_path), expected + "at once\n");
    // Both handlers leave the logger before the stream is closed, so no later line can be sent to
    // a closed stream.
    logger.removeHandler(handler);
    logger.removeHandler(stream_handler);
    std::fclose(stream);
}

// Formats are taken apart once and rebuilt for every record: each field,
// literal runs next to "%%", and the error text after the line.
TEST_F(LoggingTest, FormatsGiveTheSameTextForEveryRecord) {
    logging::LogRecord record;
    record.name = "gatewarden.lib.rtbl";
    // No name is given to 17, so its level name is the fallback "Level 17" that the table below
    // expects.
    record.levelno = 17;
    record.levelname = logging::getLevelName(17);
    record.message = "moved 100% of the routes";
    record.created = gatewarden::clock::TimePoint{std::chrono::milliseconds{1700000000007}};
    struct Case {
        const char* format;
        const char* exc_text;
        const char* expected;
    };
    // In the second case "%%" gives "%", then comes 17, "%%%%" gives "%%", then "Level 17" and a
    // last "%": "%17%%Level 17%". The last two cases differ by a line break in the format and give
    // the same text, because a break is added before the error text only if the line does not
    // already end in one.
    const std::vector<Case> cases = {
        {"%(message)s", "", "moved 100% of the routes"},
        {"%%%(levelno)s%%%%%(levelname)s%%", "", "%17%%Level 17%"},
        {"[%(name)s] %(message)s.", "", "[gatewarden.lib.rtbl] moved 100% of the routes."},
        {"%(message)s%(message)s", "",
         "moved 100% of the routes"
         "moved 100% of the routes"},
        {"%(levelname)s\n", "KeyError: 'x'", "Level 17\nKeyError: 'x'"},
        {"%(levelname)s", "KeyError: 'x'", "Level 17\nKeyError: 'x'"},
    };
    for (const auto& c : cases) {
        record.exc_text = c.exc_text;
        const logging::Formatter formatter(c.format);
        EXPECT_EQ(formatter.format(record), c.expected) << c.format;
        // Appending keeps what the buffer held, and the error text still
        // follows a line of its own.
        std::string out = "kept:";
        formatter.formatInto(record, out);
        EXPECT_EQ(out, std::string("kept:") + c.expected) << c.format;
    }
    // The time: milliseconds zero-padded, the second formatted once and
    // reused only within that second.
    record.exc_text.clear();
    const logging::Formatter timed("%(asctime)s|");
    const std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:(\d\d),(\d{3})\|)");
    std::smatch first;
    std::smatch second;
    const std::string early = timed.format(record);
    ASSERT_TRUE(std::regex_match(early, first, form)) << early;
    EXPECT_EQ(first[2], "007");
    // Exactly one second later, so the milliseconds stay at 007 while the seconds must move on.
    // The same formatter is used for both, which would expose a second kept for too long.
    record.created += std::chrono::milliseconds(1000);
    const std::string late = timed.format(record);
    ASSERT_TRUE(std::regex_match(late, second, form)) << late;
    EXPECT_EQ(second[2], "007");
    // Adding 60 before taking the remainder covers the turn of a minute: from 59 to 0 this is (0 +
    // 60 - 59) % 60 = 1.
    EXPECT_EQ((std::stoi(second[1]) + 60 - std::stoi(first[1])) % 60, 1) << early << " " << late;
}

// A handler that logs while it handles a record (a line about the line) must
// not change the record the other handlers then receive.
TEST_F(LoggingTest, ALineLoggedWhileALineIsHandledLeavesBothIntact) {
    // Stores the record's text first and then logs a second line from inside the call. That line
    // goes to another logger, which does not have this handler, so the call does not come back to
    // itself.
    class Echo : public logging::Handler {
      public:
        void emit(const logging::LogRecord& record) override {
            seen.push_back(record.name + " " + record.levelname + " " + record.message);
            if (record.message.starts_with("outer")) {
                logging::getLogger("t10.side").warning("inner line about " + record.message);
            }
        }
        std::vector<std::string> seen;
    };
    auto& outer = logging::getLogger("t10.outer");
    auto& side = logging::getLogger("t10.side");
    outer.setLevel(logging::INFO);
    side.setLevel(logging::INFO);
    auto echo = std::make_shared<Echo>();
    auto after = std::make_shared<RecordingHandler>();
    auto side_rec = std::make_shared<RecordingHandler>();
    outer.addHandler(echo);
    // Must be attached after the echoing handler: it receives the record once the inner line has
    // been logged, and would show any change made to it. Its two lines match those the first
    // handler stored beforehand.
    outer.addHandler(after);
    side.addHandler(side_rec);
    outer.info("outer one");
    outer.error("plain");
    EXPECT_EQ(echo->seen,
              (std::vector<std::string>{"t10.outer INFO outer one", "t10.outer ERROR plain"}));
    EXPECT_EQ(after->lines,
              (std::vector<std::string>{"t10.outer INFO outer one", "t10.outer ERROR plain"}));
    // One inner line for two outer ones, since "plain" does not begin with "outer".
    EXPECT_EQ(side_rec->lines,
              (std::vector<std::string>{"t10.side WARNING inner line about outer one"}));
}

// Handlers of one format share the line they write; each file still gets its
// own format's line, also with more formats than are shared, when a handler
// logs another line midway, and for a record no logger made.
TEST_F(LoggingTest, EachFileGetsItsFormatsLineWhenHandlersShareFormats) {
    const std::vector<std::string> formats = {"%(message)s",
                                              "%(levelname)s %(message)s",
                                              "[%(name)s] %(message)s",
                                              "%(levelno)s %(message)s",
                                              "%(message)s!",
                                              "%(message)s?"};
    // Logs an extra line for each record it gets, on a logger that does not carry this handler, so
    // the chain ends after one step.
    class Aside : public logging::Handler {
      public:
        void emit(const logging::LogRecord& record) override {
            logging::getLogger("t13.side").warning("aside " + record.message);
        }
    };
    auto& outer = logging::getLogger("t13.outer");
    auto& side = logging::getLogger("t13.side");
    outer.setLevel(logging::INFO);
    side.setLevel(logging::INFO);
    std::vector<std::shared_ptr<logging::FileHandler>> files;
    const auto file_name = [this](std::size_t i) {
        std::string name = "f";
        name += std::to_string(i);
        return path(name + ".log");
    };
    const auto attach = [&](logging::Logger& to, const std::string& format) {
        // The number of files before this one is added serves as its index, so the n-th call,
        // counted from zero, writes to file n, and the checks at the end can find it by that
        // number.
        files.push_back(std::make_shared<logging::FileHandler>(file_name(files.size()), "w"));
        files.back()->setFormatter(logging::Formatter(format));
        to.addHandler(files.back());
    };
    // Outer: every format, the logging handler, every format again (files
    // 0-5, 6-11); side: the first two formats (12, 13).
    for (const auto& format : formats) {
        attach(outer, format);
    }
    // Stands in the middle so that files 6 to 11 are written after another line has been formatted
    // with two of the same formats. A shared text not tied to its record would put "aside one"
    // into them.
    outer.addHandler(std::make_shared<Aside>());
    for (const auto& format : formats) {
        attach(outer, format);
    }
    attach(side, formats[0]);
    attach(side, formats[1]);
    outer.info("one");
    logging::LogRecord made;
    made.name = "t13.made";
    made.levelno = logging::ERROR;
    made.levelname = "ERROR";
    made.message = "two";
    for (const auto& file : files) {
        // Goes straight to each handler, past all loggers. The logging handler is not in this
        // list, so "two" causes no extra line and shows up plainly in files 12 and 13 as well.
        file->emit(made);
    }
    outer.info("three");
    for (const auto& file : files) {
        file->flush();
    }
    const std::vector<std::string> expected = {
        "one\ntwo\nthree\n",
        "INFO one\nERROR two\nINFO three\n",
        "[t13.outer] one\n[t13.made] two\n[t13.outer] three\n",
        "20 one\n40 two\n20 three\n",
        "one!\ntwo!\nthree!\n",
        "one?\ntwo?\nthree?\n",
    };
    for (std::size_t i = 0; i < 12; ++i) {
        // Files 0 to 5 and 6 to 11 repeat the same six formats, so file 7 is compared with the
        // text for file 1.
        EXPECT_EQ(read(file_name(i)), expected[i % 6]) << i;
    }
    EXPECT_EQ(read(file_name(12)), "aside one\ntwo\naside three\n");
    EXPECT_EQ(read(file_name(13)), "WARNING aside one\nERROR two\nWARNING aside three\n");
}

// Loggers are found by name whatever holds the name the caller passes.
TEST_F(LoggingTest, LoggersAreFoundByTheirNameNotByTheCallersText) {
    std::string name = "t11.first";
    auto& first = logging::getLogger(name);
    // The two names have the same length. A lookup that remembered the caller's memory and length
    // instead of the characters would take this for the first logger again.
    name = "t11.other";  // the same buffer now holds another name
    auto& other = logging::getLogger(name);
    EXPECT_NE(&first, &other);
    EXPECT_EQ(&logging::getLogger("t11.first"), &first);
    EXPECT_EQ(&logging::getLogger(std::string("t11.other")), &other);
    EXPECT_EQ(first.name(), "t11.first");
    EXPECT_EQ(other.name(), "t11.other");
    EXPECT_EQ(other.parent(), &logging::getLogger());
    auto& parent = logging::getLogger("t11");
    EXPECT_EQ(first.parent(), &parent);
}

// Lines waiting for the next flush point take one write for up to 64 KB of
// them, and no more memory than that: once the buffer is full they are
// written, in order, and the rest still reach the file at the flush point. A
// line longer than the buffer passes whole, and the lines after it are
// unchanged. Files and the buffered console stream alike.
TEST_F(LoggingTest, WaitingLinesTakeOneWriteUntilTheyFillTheBuffer) {
    const std::string padding(90, 'x');
    // More than three times the 64 KB buffer, so it cannot fit even when the buffer is empty.
    const std::string long_line(200 * 1024, 'L');
    const std::string stream_path = path("console.log");
    std::FILE* console = std::fopen(stream_path.c_str(), "w");
    ASSERT_NE(console, nullptr);
    logging::buffer_log_stream(console);
    struct Case {
        const char* what;
        std::string file;
        std::shared_ptr<logging::Handler> handler;
    };
    const std::vector<Case> cases = {
        {"file", path("bounded.log"),
         std::make_shared<logging::FileHandler>(path("bounded.log"), "w")},
        {"stream", stream_path, std::make_shared<logging::StreamHandler>(console)},
    };
    auto& logger = logging::getLogger("gatewarden.bounded");
    logger.setLevel(logging::INFO);
    logging::defer_log_writes(true);
    for (const auto& c : cases) {
        logger.addHandler(c.handler);
        std::string expected;
        int i = 0;
        // Up to the buffer's room: nothing written before the flush point.
        for (; expected.size() + 200 < 64 * 1024; ++i) {
            const std::string line = "line " + std::to_string(i) + " " + padding;
            logger.info(line);
            expected += line + "\n";
        }
        EXPECT_EQ(read(c.file), "") << c.what << ": written before the buffer was full";
        // Beyond it: written as the buffer fills, never more than its room
        // held back.
        for (; i < 3000; ++i) {
            // Brings the text to 301890 bytes, enough to fill the buffer several times over.
            const std::string line = "line " + std::to_string(i) + " " + padding;
            logger.info(line);
            expected += line + "\n";
        }
        logger.info(long_line);
        expected += long_line + "\n";
        logger.info("after the long line");
        expected += "after the long line\n";
        const std::string before_flush = read(c.file);
        // The difference is what still waits in memory. Both sizes are unsigned, so a file longer
        // than the expected text would wrap to a huge number and fail here too.
        EXPECT_LE(expected.size() - before_flush.size(), 64u * 1024) << c.what << ": held back";
        // What is in the file must be a beginning of the expected text, which rules out the long
        // line overtaking shorter lines still in the buffer.
        EXPECT_EQ(expected.compare(0, before_flush.size(), before_flush), 0)
            << c.what << ": written out of order";
        logging::flush_logs();
        EXPECT_EQ(read(c.file), expected) << c.what;
        // Taken off before the next case, so that case's lines go to its own handler alone.
        logger.removeHandler(c.handler);
    }
    logging::defer_log_writes(false);
    std::fclose(console);
}

// Consecutive lines share what they can of their record; a name given to a
// level, or another logger, shows on the very next line.
TEST_F(LoggingTest, EachLineCarriesItsLoggerAndTheLevelsCurrentName) {
    auto& one = logging::getLogger("t12.one");
    auto& two = logging::getLogger("t12.two");
    auto rec = std::make_shared<RecordingHandler>();
    // Attached to the common parent, so lines from both loggers arrive in one list in the order
    // they were logged.
    logging::getLogger("t12").addHandler(rec);
    logging::getLogger("t12").setLevel(logging::DEBUG);
    one.log(17, "a");
    one.log(17, "b");
    // Falls between two otherwise alike lines of one logger. If the name were kept along with the
    // number from the line before, "c" would still say "Level 17".
    logging::addLevelName(17, "SEVENTEEN");
    one.log(17, "c");
    two.log(17, "d");
    two.info("e");
    one.info("f");
    logging::resetForTests();  // the level's name is forgotten again
    // Handler and level are set up again after the reset, while the reference to the logger made
    // before it is still used for the last line.
    logging::getLogger("t12").addHandler(rec);
    logging::getLogger("t12").setLevel(logging::DEBUG);
    one.log(17, "g");
    EXPECT_EQ(rec->lines,
              (std::vector<std::string>{"t12.one Level 17 a", "t12.one Level 17 b",
                                        "t12.one SEVENTEEN c", "t12.two SEVENTEEN d",
                                        "t12.two INFO e", "t12.one INFO f", "t12.one Level 17 g"}));
}

// Time stamps are the clock's local time whatever came before: across a
// second, a minute, an hour, a year, both changes of daylight saving time
// (the autumn hour comes twice), a clock set back, and within one
// millisecond; milliseconds always three digits.
TEST_F(LoggingTest, TimeStampsFollowTheClockAcrossBoundariesAndDaylightSaving) {
    // Central European time with its rules, whatever the machine's zone.
    const char* machine_zone = std::getenv("TZ");
    // Copied into a string because the setenv call below may invalidate the pointer that getenv
    // returned. An unset variable is kept apart from an empty one, so that it can be unset again.
    const std::optional<std::string> saved_zone =
        machine_zone ? std::optional<std::string>(machine_zone) : std::nullopt;
    // Works from its destructor, so the zone is put back on whichever way the test is left. It
    // refers to the saved value, which is declared earlier and therefore outlives it. The tzset
    // call makes the time functions take up the restored variable.
    struct RestoreZone {
        const std::optional<std::string>& saved;
        ~RestoreZone() {
            if (saved) {
                ::setenv("TZ", saved->c_str(), 1);
            } else {
                ::unsetenv("TZ");
            }
            ::tzset();
        }
    } restore{saved_zone};
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();

    using namespace std::chrono;
    // Takes the parts in UTC, where no hour is missing or doubled, so both passes of the repeated
    // autumn hour can be named without doubt.
    const auto utc = [](year_month_day day, int h, int m, int s, int ms) {
        return gatewarden::clock::TimePoint{sys_days(day) + hours(h) + minutes(m) + seconds(s) +
                                            milliseconds(ms)};
    };
    struct Case {
        gatewarden::clock::TimePoint at;
        const char* stamp;
    };
    // In March, 00:59:59,999 UTC is 01:59:59,999 local, and the next millisecond is 03:00. In
    // October, 00:59:59,500 UTC is 02:59:59,500, and half a second later or more the hour is 02:00
    // again. The entry for 1 January lies before the one above it and sets the clock back.
    const std::vector<Case> cases = {
        {utc(2026y / 3 / 29, 0, 59, 59, 999), "2026-03-29 01:59:59,999"},
        {utc(2026y / 3 / 29, 1, 0, 0, 0), "2026-03-29 03:00:00,000"},
        {utc(2026y / 3 / 29, 1, 0, 0, 0), "2026-03-29 03:00:00,000"},
        {utc(2026y / 3 / 29, 1, 0, 0, 5), "2026-03-29 03:00:00,005"},
        {utc(2026y / 3 / 29, 1, 0, 0, 42), "2026-03-29 03:00:00,042"},
        {utc(2026y / 3 / 29, 1, 0, 1, 42), "2026-03-29 03:00:01,042"},
        {utc(2026y / 7 / 1, 10, 59, 59, 999), "2026-07-01 12:59:59,999"},
        {utc(2026y / 7 / 1, 11, 0, 0, 100), "2026-07-01 13:00:00,100"},
        {utc(2026y / 10 / 25, 0, 59, 59, 500), "2026-10-25 02:59:59,500"},
        {utc(2026y / 10 / 25, 1, 0, 0, 250), "2026-10-25 02:00:00,250"},
        {utc(2026y / 1 / 1, 0, 0, 0, 7), "2026-01-01 01:00:00,007"},
        {utc(2026y / 12 / 31, 22, 59, 59, 999), "2026-12-31 23:59:59,999"},
        {utc(2026y / 12 / 31, 23, 0, 0, 0), "2027-01-01 00:00:00,000"},
    };
    auto& log = logging::getLogger("t14");
    log.setLevel(logging::INFO);
    auto file = std::make_shared<logging::FileHandler>(path("t14.log"), "w");
    file->setFormatter(logging::Formatter("%(asctime)s %(message)s"));
    log.addHandler(file);
    gatewarden::clock::FakeClock fake_clock(cases.front().at);
    std::string expected;
    for (const auto& c : cases) {
        // The step is zero for the first entry and for the repeated one, and negative where the
        // clock goes back to January.
        fake_clock.advance(duration_cast<milliseconds>(c.at - fake_clock.now()));
        // The expected stamp is also the message, so a wrong line in the file shows both the stamp
        // it got and the one it should have.
        log.info(c.stamp);
        expected += std::string(c.stamp) + " " + c.stamp + "\n";
    }
    file->flush();
    EXPECT_EQ(read(path("t14.log")), expected);
}

// Every way a line takes to its file or stream (deferred or not, a buffered
// stream or one without a buffer, a line made once for handlers sharing a
// format or made for a record no logger numbered) gives the same text: the
// message alone, the message and an attached error, an empty message.
TEST_F(LoggingTest, ALineHasOneTextWhicheverWayItIsWritten) {
    // One route to the output. For a file the stream setting has no effect, and a null format
    // means that no formatter is set on the handler at all.
    struct Way {
        const char* what;
        bool deferred;
        bool file;             // else a stream
        bool stream_buffered;  // for a stream
        const char* format;    // nullptr: none set
    };
    const std::vector<Way> ways = {
        {"file", false, true, false, nullptr},
        {"deferred file", true, true, false, nullptr},
        {"deferred file, format", true, true, false, "<%(levelname)s> %(message)s"},
        {"stream", false, false, true, nullptr},
        {"deferred stream", true, false, true, nullptr},
        {"deferred stream, message format", true, false, true, "%(message)s"},
        {"deferred stream, format", true, false, true, "<%(levelname)s> %(message)s"},
        {"deferred stream without a buffer", true, false, false, nullptr},
    };
    const gatewarden::KeyError error("vpc_id");
    for (const auto& way : ways) {
        // The same name serves all the ways, which works because both the handler and the stream
        // open it in mode "w" and so empty it first.
        const std::string file_name = path("way.log");
        std::FILE* stream = nullptr;
        std::shared_ptr<logging::Handler> handler;
        if (way.file) {
            handler = std::make_shared<logging::FileHandler>(file_name, "w");
        } else {
            stream = std::fopen(file_name.c_str(), "w");
            ASSERT_NE(stream, nullptr);
            if (way.stream_buffered) {
                logging::buffer_log_stream(stream);
            } else {
                // Changing the buffering is allowed only before anything else is done with the
                // stream, so it comes right after opening it.
                std::setvbuf(stream, nullptr, _IONBF, 0);
            }
            handler = std::make_shared<logging::StreamHandler>(stream);
        }
        if (way.format) {
            handler->setFormatter(logging::Formatter(way.format));
        }
        // A format of the message alone has to give the same text as no format, so both share one
        // expectation without the level in front.
        const bool formatted = way.format && std::string(way.format) != "%(message)s";
        const auto line = [&](const std::string& level, const std::string& text) {
            return (formatted ? "<" + level + "> " : std::string()) + text + "\n";
        };
        auto& log = logging::getLogger("t15");
        log.setLevel(logging::INFO);
        log.addHandler(handler);
        logging::defer_log_writes(way.deferred);
        log.info("plain 100%");
        // Passes the error along explicitly, with no exception being handled at the time. Its text
        // is then expected to be the one that describe_uncaught gives for the same error.
        log.log_with_error(logging::WARNING, "with an error", error);
        log.info("");
        logging::LogRecord made;
        made.levelno = logging::ERROR;
        made.levelname = "ERROR";
        made.message = "made elsewhere";
        // Handed to the handler directly between lines from a logger, so it must also keep its
        // place in their order when writing is deferred.
        handler->emit(made);
        log.info("last");
        // Deferral ends and the handler is removed and closed before the stream is. Closing the
        // stream earlier would leave the handler with a pointer to a closed stream.
        logging::defer_log_writes(false);
        log.removeHandler(handler);
        handler->close();
        if (stream) {
            std::fclose(stream);
        }
        const std::string error_text = gatewarden::describe_uncaught(error);
        EXPECT_EQ(read(file_name),
                  line("INFO", "plain 100%") + line("WARNING", "with an error\n" + error_text) +
                      line("INFO", "") + line("ERROR", "made elsewhere") + line("INFO", "last"))
            << way.what;
    }
}

// Handlers added, removed or given another format between two lines, or
// while a line is being handled, get exactly the lines logged while they are
// attached, each in the format they have at the time; the line being
// handled still reaches every handler it found.
TEST_F(LoggingTest, HandlersChangedMidwayGetTheirLinesInTheirFormatOfTheTime) {
    auto& log = logging::getLogger("t16");
    log.setLevel(logging::INFO);
    const auto file = [this](const char* name, const char* format) {
        auto handler = std::make_shared<logging::FileHandler>(path(name), "w");
        handler->setFormatter(logging::Formatter(format));
        return handler;
    };
    auto first = file("first.log", "A %(message)s");
    auto second = file("second.log", "A %(message)s");
    auto later = file("later.log", "B %(message)s");
    auto added_while_handling = file("added.log", "A %(message)s");
    // At "swap", takes `second` off the logger and puts `added_while_handling`
    // on it.
    class Swapper : public logging::Handler {
      public:
        Swapper(logging::Logger& log, std::shared_ptr<logging::Handler> off,
                std::shared_ptr<logging::Handler> on)
            : log_(log), off_(std::move(off)), on_(std::move(on)) {}
        void emit(const logging::LogRecord& record) override {
            if (record.message == "swap") {
                log_.removeHandler(off_);
                log_.addHandler(on_);
            }
        }

      private:
        logging::Logger& log_;
        std::shared_ptr<logging::Handler> off_;
        std::shared_ptr<logging::Handler> on_;
    };
    logging::defer_log_writes(true);
    log.addHandler(first);
    // Sits before `second` in the order, so `second` is taken off before its turn for the "swap"
    // line has come. It still gets that line, and the handler put on in its place does not.
    log.addHandler(std::make_shared<Swapper>(log, second, added_while_handling));
    log.addHandler(second);
    log.info("one");
    // Until now `first` and `second` had the same format and could share a line. The change must
    // reach `second` from the next line on and leave `first` with "A".
    second->setFormatter(logging::Formatter("B %(message)s"));
    log.info("two");
    log.addHandler(later);
    log.info("swap");
    // Its three earlier lines may still be waiting at this point, as writing is deferred. Removing
    // the handler must not lose them.
    log.removeHandler(first);
    log.info("four");
    logging::defer_log_writes(false);
    EXPECT_EQ(read(path("first.log")), "A one\nA two\nA swap\n");
    // The format changed after "one", and the "swap" line arrived although the handler had already
    // been removed. "four" came too late for it.
    EXPECT_EQ(read(path("second.log")), "A one\nB two\nB swap\n");
    EXPECT_EQ(read(path("later.log")), "B swap\nB four\n");
    // Put on during "swap", so its first line is the next one.
    EXPECT_EQ(read(path("added.log")), "A four\n");
}
