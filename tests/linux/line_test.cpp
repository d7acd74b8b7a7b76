#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <sqlite3.h>

#include "line/line_record.h"
#include "line/line_url.h"
#include "line/mqtt_link.h"
#include "line/record_db.h"
#include "line/record_spool.h"
#include "line/station_line.h"

namespace {

namespace fs = std::filesystem;

// A mosquitto of its own on a free port of 127.0.0.1, its persistence in a
// temporary folder that outlives a stop, so a restart finds its queues.
class TestBroker {
public:
    TestBroker()
    {
        m_dir = fs::temp_directory_path() /
                ("kt3916-line-" + std::to_string(getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
        fs::create_directories(m_dir);
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length);
        m_nPort = ntohs(addr.sin_port);
        close(s);
        std::ofstream(m_dir / "broker.conf") << "listener " << m_nPort << " 127.0.0.1\nallow_anonymous true\n"
                                             << "persistence true\npersistence_location " << m_dir.string()
                                             << "/\n"
                                             // Started as root, it would write as the user mosquitto.
                                             << "user " << getpwuid(getuid())->pw_name << "\n";
        Start();
    }
    ~TestBroker()
    {
        Stop();
        fs::remove_all(m_dir);
    }
    void Start()
    {
        m_pid = fork();
        if (m_pid == 0) {
            const std::string conf = (m_dir / "broker.conf").string();
            const int log = open((m_dir / "broker.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
            execlp("mosquitto", "mosquitto", "-c", conf.c_str(), nullptr);
            _exit(127);
        }
        // Up once it takes a connection.
        for (int i = 0; i < 100; ++i) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(m_nPort);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool up = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            close(s);
            if (up)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "mosquitto did not start on port " << m_nPort;
    }
    void Stop()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    std::string Url(const std::string& line) const
    {
        return "mqtt://127.0.0.1:" + std::to_string(m_nPort) + "/" + line;
    }
    fs::path Dir() const { return m_dir; }

private:
    fs::path m_dir;
    uint16_t m_nPort = 0;
    pid_t m_pid = -1;
};

std::string UnitRecord(const std::string& id, const char* record, const std::string& station = "s1")
{
    return std::string("{\"record\":\"") + record + "\",\"id\":\"" + id + "\",\"unit\":\"" + id +
           "-u\",\"run\":\"0123456789abcdef\",\"station\":\"" + station +
           "\",\"time\":\"2026-12-08T16:20:00.123Z\",\"device\":\"D:\"," +
           "\"identity\":\"KTDEV KT3916 FLASHER\",\"result\":\"passed\",\"exit_code\":0}";
}

void Append(const fs::path& log, const std::string& text)
{
    std::ofstream(log, std::ios::app) << text;
}

// A collector in miniature: takes the stations' records and, unless told
// not to, says per station which ids it has (as 'line collect' does).
class Receiver {
public:
    Receiver(const std::string& url, bool acknowledge)
    {
        MqttSettings settings;
        std::string error;
        EXPECT_TRUE(ParseLineUrl(url, settings.url, error)) << error;
        settings.strClientId = "receiver";
        settings.bCleanSession = false;
        const std::string line = settings.url.strLine;
        m_link.onConnection = [this, line, acknowledge](bool up) {
            if (!up)
                return;
            m_link.Subscribe(StationWildcard(line, "unit"));
            // A broken client's status under the station's own name.
            m_link.Publish(StationTopic(line, "s1", "status"), "{not json", true);
            if (acknowledge)
                m_link.Publish(CollectorTopic(line, "test"), "{\"state\":\"online\"}", true);
        };
        m_link.onMessage = [this, line, acknowledge](const std::string& topic, const std::string& payload, bool) {
            const size_t at = payload.find("\"id\":\"") + 6;
            const std::string id = payload.substr(at, payload.find('"', at) - at);
            {
                std::lock_guard lock(m_mutex);
                ++m_ids[id];
            }
            if (acknowledge)
                m_link.Publish(StationTopic(line, StationOfTopic(topic), "stored"), id, false);
        };
        EXPECT_TRUE(m_link.Connect(settings, 5000, error)) << error;
    }
    // Waits until every id has come at least once.
    std::map<std::string, int> WaitFor(const std::set<std::string>& ids)
    {
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard lock(m_mutex);
                size_t have = 0;
                for (const std::string& id : ids)
                    have += m_ids.count(id);
                if (have == ids.size())
                    return m_ids;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::lock_guard lock(m_mutex);
        return m_ids;
    }

private:
    CMqttLink m_link;
    std::mutex m_mutex;
    std::map<std::string, int> m_ids;
};

std::string Contents(const fs::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(Line, UrlsNameHostPortAndLineOrSayWhatIsWrong)
{
    const struct {
        const char* text;
        bool ok;
        bool tls;
        const char* host;
        uint16_t port;
        const char* lineOrError;
    } cases[] = {
        {"mqtt://broker/L1", true, false, "broker", 1883, "L1"},
        {"mqtts://broker.plant:9999/assembly-3", true, true, "broker.plant", 9999, "assembly-3"},
        {"mqtts://10.0.0.5/L", true, true, "10.0.0.5", 8883, "L"},
        {"mqtt://[::1]:1884/L", true, false, "::1", 1884, "L"},
        {"mqtt://broker:65535/L", true, false, "broker", 65535, "L"},
        {"mqtt://broker/Linie-\xc3\xa9", true, false, "broker", 1883, "Linie-\xc3\xa9"},
        {"mqtt://broker/\xe7\xab\x99-\xf0\x9f\x94\xa7", true, false, "broker", 1883, "\xe7\xab\x99-\xf0\x9f\x94\xa7"},
        {"http://broker/L", false, false, "", 0, "--line takes mqtt://HOST[:PORT]/LINE"},
        {"mqtt://broker", false, false, "", 0, "names no line"},
        {"mqtt://broker/", false, false, "", 0, "a line's name is 1 to 64 bytes of printable UTF-8"},
        {"mqtt://broker/a/b", false, false, "", 0, "without a space, '/', '+' or '#'"},
        {"mqtt://broker/L\tx", false, false, "", 0, "without a space, '/', '+' or '#'"},
        {"mqtt://broker/L\xff", false, false, "", 0, "without a space, '/', '+' or '#'"},
        {"mqtt://h/L?x=1", false, false, "", 0, "takes no query ('?') or fragment ('#')"},
        {"mqtt://h/L#top", false, false, "", 0, "takes no query ('?') or fragment ('#')"},
        {"mqtt://:1883/L", false, false, "", 0, "names no host"},
        {"mqtt://broker:0/L", false, false, "", 0, "the port must be a number from 1 to 65535"},
        {"mqtt://broker:65536/L", false, false, "", 0, "the port must be a number from 1 to 65535"},
        {"mqtt://user:secret@broker/L", false, false, "", 0, "takes no user name or password"},
        {"mqtt://[::1/L", false, false, "", 0, "needs its closing ']'"},
    };
    for (const auto& c : cases) {
        LineUrl url;
        std::string error;
        ASSERT_EQ(ParseLineUrl(c.text, url, error), c.ok) << c.text << ": " << error;
        if (c.ok) {
            EXPECT_EQ(url.bTls, c.tls) << c.text;
            EXPECT_EQ(url.strHost, c.host) << c.text;
            EXPECT_EQ(url.nPort, c.port) << c.text;
            EXPECT_EQ(url.strLine, c.lineOrError) << c.text;
        } else {
            EXPECT_NE(error.find(c.lineOrError), std::string::npos) << c.text << ": " << error;
        }
    }
    // A long input is cut in the message, and what it quotes is printable.
    LineUrl url;
    std::string error;
    EXPECT_FALSE(ParseLineUrl("mqtt://h/\x1b[2J" + std::string(100000, 'x'), url, error));
    EXPECT_LT(error.size(), 300u);
    EXPECT_EQ(error.find('\x1b'), std::string::npos) << error;
    EXPECT_EQ(StationOfTopic(StationTopic("L1", "st-4", "unit")), "st-4");
    EXPECT_EQ(StationOfTopic(ApprovedTopic("L1")), "");
}

// One rule for every name; text quoted from outside is made printable.
TEST(Line, NamesFollowOneRuleAndQuotedTextIsPrintable)
{
    const struct {
        std::string name;
        bool ok;
    } names[] = {
        {"bench-4", true},
        {"Stati\xc3\xb6n_2", true},
        {"\xdf\xbf_1", true},  // the last two-byte character
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"", false},
        {"a b", false},
        {"a\tb", false},
        {"a\xc2\x9b"
         "b",
         false},
        {"a\xc3", false},
        {"a+b", false},
        {"a#", false},
        {"a/b", false},
    };
    for (const auto& n : names)
        EXPECT_EQ(IsTopicLevel(n.name), n.ok) << ShownText(n.name);
    const struct {
        std::string text;
        std::string shown;
    } quoted[] = {
        {"plain", "plain"},
        {"\x1b[31mred", "?[31mred"},
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 ?"},
        {std::string(100, 'n'), std::string(80, 'n') + "..."},
    };
    for (const auto& q : quoted)
        EXPECT_EQ(ShownText(q.text), q.shown);
}

// The approval holds the image to its length, its sum and its SHA-256.
TEST(Line, ApprovalComparesLengthSumAndSha256)
{
    const LineImage approved{"fw.bin", 524288, "19C5", std::string(64, 'a'), "", ""};
    const struct {
        const char* name;
        LineImage image;
        bool same;
    } cases[] = {
        {"the same bytes", {"renamed.bin", 524288, "19C5", std::string(64, 'a'), "", ""}, true},
        {"another length", {"fw.bin", 1048576, "19C5", std::string(64, 'a'), "", ""}, false},
        {"another sum", {"fw.bin", 524288, "19C6", std::string(64, 'a'), "", ""}, false},
        {"another SHA-256, same length and sum", {"fw.bin", 524288, "19C5", std::string(64, 'b'), "", ""}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SameImage(approved, c.image), c.same) << c.name;
    LineImage parsed;
    ASSERT_TRUE(ParseLineImage(LineImageJson(approved, "", ""), parsed));
    EXPECT_TRUE(SameImage(parsed, approved));
    EXPECT_FALSE(ParseLineImage("{\"length\":\"x\",\"checksum\":1,\"sha256\":2}", parsed));
}

// Only a collector that says it is online makes the station wait for it
// and send its window again.
TEST(Line, OnlyACollectorOnlineIsOne)
{
    const struct {
        const char* status;
        bool online;
    } cases[] = {
        {"{\"state\":\"online\",\"pid\":7}", true},
        {"{\"state\":\"offline\"}", false},
        {"{}", false},
        {"{\"state\":1}", false},
        {"[\"online\"]", false},
        {"online", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CollectorOnline(c.status), c.online) << c.status;
}

// The mark only ever lags: stored out of order, it moves to the oldest
// record still waiting; records of another station are not this one's.
TEST(Line, SpoolMarkStopsAtTheOldestRecordNotStored)
{
    const fs::path log = fs::temp_directory_path() / ("kt3916-spool-" + std::to_string(getpid()) + ".log");
    const std::string markPath = CRecordSpool::MarkPath(log.string(), "s1");
    fs::remove(log);
    const std::string command = "{\"t_ms\":1,\"cdb\":\"12\"}\n";
    const std::string a = UnitRecord("r-1", "unit-start") + "\n";
    const std::string other = UnitRecord("o-1", "unit-start", "s2") + "\n";
    const std::string b = UnitRecord("r-2", "unit-end") + "\n";
    Append(log, command + a + other + b + UnitRecord("r-3", "unit-start"));  // r-3 not yet whole

    const struct {
        const char* name;
        std::vector<std::string> stored;
        uint64_t mark;
        size_t sentAgain;  // by a spool that starts at the mark
    } cases[] = {
        {"none stored", {}, command.size(), 2},
        {"the later one only", {"r-2"}, command.size(), 2},
        {"the older one only", {"r-1"}, command.size() + a.size() + other.size(), 1},
        {"both", {"r-2", "r-1"}, command.size() + a.size() + other.size() + b.size(), 0},
    };
    for (const auto& c : cases) {
        fs::remove(markPath);
        CRecordSpool spool(log.string(), "s1", 10);
        std::string error;
        ASSERT_TRUE(spool.Open(error)) << error;
        spool.Look();
        const std::vector<SpoolRecord*> records = spool.Unsent();
        ASSERT_EQ(records.size(), 2u) << c.name;
        EXPECT_EQ(records[0]->strId, "r-1");
        EXPECT_EQ(records[1]->strLine + "\n", b);
        for (const std::string& id : c.stored)
            spool.Stored(id);
        ASSERT_TRUE(spool.SaveMark(error)) << error;
        uint64_t mark = 0;
        std::ifstream(markPath) >> mark;
        EXPECT_EQ(mark, c.mark) << c.name;
        CRecordSpool again(log.string(), "s1", 10);
        ASSERT_TRUE(again.Open(error));
        again.Look();
        EXPECT_EQ(again.Unsent().size(), c.sentAgain) << c.name;
        EXPECT_TRUE(again.TakeNotices().empty()) << c.name;
    }
    // The rest of r-3 arrives: now it is a record. The other station's own
    // spool takes only its record.
    Append(log, "\n");
    CRecordSpool spool(log.string(), "s1", 10);
    std::string error;
    ASSERT_TRUE(spool.Open(error));
    spool.Look();
    EXPECT_EQ(spool.Unsent().back()->strId, "r-3");
    CRecordSpool s2(log.string(), "s2", 10);
    ASSERT_TRUE(s2.Open(error));
    s2.Look();
    ASSERT_EQ(s2.Unsent().size(), 1u);
    EXPECT_EQ(s2.Unsent()[0]->strId, "o-1");
    fs::remove(log);
    fs::remove(markPath);
}

// A backlog of any length is taken a window at a time; a mark that does not
// fit its log is named and the log sent from its start; a log cut short or
// rotated under the spool is noticed and its new records sent.
TEST(Line, SpoolHoldsOneWindowAndNoticesMarksAndRotations)
{
    const fs::path dir = fs::temp_directory_path() / ("kt3916-rotate-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path log = dir / "station.log";
    const std::string markPath = CRecordSpool::MarkPath(log.string(), "s1");
    for (int i = 0; i < 50; ++i)
        Append(log, UnitRecord("b-" + std::to_string(i), "unit-start") + "\n");
    // A line far longer than any record is passed over.
    Append(log, "{\"record\":\"unit-end\",\"id\":\"huge\",\"station\":\"s1\",\"x\":\"" + std::string(300000, 'x') +
                    "\"}\n" + UnitRecord("after-huge", "unit-end") + "\n");
    std::string error;
    {
        CRecordSpool spool(log.string(), "s1", 8);
        ASSERT_TRUE(spool.Open(error));
        std::vector<std::string> ids;
        for (int round = 0; round < 20; ++round) {
            spool.Look();
            EXPECT_LE(spool.Held(), 8u);
            for (SpoolRecord* record : spool.Unsent()) {
                ids.push_back(record->strId);
                record->bSent = true;
            }
            for (const std::string& id : ids)
                spool.Stored(id);
        }
        ASSERT_EQ(ids.size(), 51u);
        EXPECT_EQ(ids.back(), "after-huge");
        ASSERT_TRUE(spool.SaveMark(error));
    }

    const auto reopened = [&](size_t sent, const char* notice, const char* name) {
        CRecordSpool spool(log.string(), "s1", 100);
        ASSERT_TRUE(spool.Open(error)) << name;
        spool.Look();
        EXPECT_EQ(spool.Unsent().size(), sent) << name;
        const std::vector<std::string> notices = spool.TakeNotices();
        if (!notice) {
            EXPECT_TRUE(notices.empty()) << name << ": " << notices.front();
        } else {
            ASSERT_EQ(notices.size(), 1u) << name;
            EXPECT_NE(notices[0].find(notice), std::string::npos) << name << ": " << notices[0];
        }
    };
    reopened(0, nullptr, "a mark that fits");
    const std::string fits = Contents(markPath);
    const struct {
        const char* name;
        std::string mark;
        const char* notice;
    } misfits[] = {
        {"another file's", "100 1 00\n", "written for another file"},
        {"past the end", std::to_string(fs::file_size(log) + 10) + fits.substr(fits.find(' ')), "past the log's end"},
        {"other bytes before it", fits.substr(0, fits.rfind(' ')) + " " + std::string(64, '0') + "\n",
         "holds other lines before it"},
        {"no mark at all", "garbage\n", "holds no mark"},
    };
    for (const auto& m : misfits) {
        std::ofstream(markPath) << m.mark;
        reopened(51, m.notice, m.name);
    }
    fs::remove(markPath);
    fs::create_directory(markPath);
    reopened(51, "is a directory", "a directory");
    fs::remove(markPath);

    // Live: copytruncate, then a rename with a new file at the path.
    CRecordSpool spool(log.string(), "s1", 100);
    ASSERT_TRUE(spool.Open(error));
    spool.Look();
    for (SpoolRecord* record : spool.Unsent())
        spool.Stored(record->strId);
    fs::resize_file(log, 0);
    Append(log, UnitRecord("t-1", "unit-start") + "\n" + UnitRecord("t-2", "unit-end") + "\n" +
                    UnitRecord("t-3", "unit-start") + "\n");
    spool.Look();
    std::vector<std::string> notices = spool.TakeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("was cut short"), std::string::npos) << notices[0];
    ASSERT_EQ(spool.Unsent().size(), 3u);
    EXPECT_EQ(spool.Unsent()[0]->strId, "t-1");
    fs::rename(log, dir / "station.log.1");
    Append(dir / "station.log.1", UnitRecord("old-last", "unit-end") + "\n");
    Append(log, UnitRecord("n-1", "unit-start") + "\n");
    spool.Look();  // the old file to its end
    spool.Look();  // then the new one
    notices = spool.TakeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("is a new file"), std::string::npos) << notices[0];
    std::vector<std::string> ids;
    for (SpoolRecord* record : spool.Unsent())
        ids.push_back(record->strId);
    EXPECT_EQ(ids, (std::vector<std::string>{"t-1", "t-2", "t-3", "old-last", "n-1"}));
    // Records of the rotated file pending: the mark stays at the start.
    EXPECT_EQ(spool.Mark(), 0u);
    fs::remove_all(dir);
}

// Records written while the broker is away, or before the station stopped
// without the collector storing them, still reach the line: none is lost.
// Without a collector nothing leaves the spool.
TEST(Line, RecordsLeaveTheSpoolOnlyOnceStored)
{
    const struct {
        const char* name;
        bool brokerAway;       // stopped while records are written, then started again
        bool stationRestarts;  // a new connection on the same log
        bool collector;        // the receiver says what it stored
    } cases[] = {
        {"broker stays", false, false, true},    {"broker away", true, false, true},
        {"station restarts", false, true, true}, {"both", true, true, true},
        {"no collector", false, false, false},
    };
    for (const auto& c : cases) {
        TestBroker broker;
        const fs::path log = broker.Dir() / "station.log";
        const std::string runStart = "{\"record\":\"run-start\",\"run\":\"0123456789abcdef\"}\n";
        Append(log, runStart);
        Receiver receiver(broker.Url("L"), c.collector);
        StationLineOptions options;
        std::string error;
        ASSERT_TRUE(ParseLineUrl(broker.Url("L"), options.mqtt.url, error));
        options.strStation = "s1";
        options.strLog = log.string();
        options.bWithoutApproval = true;
        std::unique_ptr<CStationLine> line = CStationLine::Connect(options, error);
        ASSERT_TRUE(line) << error;
        std::string why;
        EXPECT_TRUE(line->MayTakeUnits(why)) << why;

        std::set<std::string> ids;
        auto write = [&](int from, int to) {
            for (int i = from; i < to; ++i) {
                ids.insert("r-" + std::to_string(i));
                Append(log, UnitRecord("r-" + std::to_string(i), i % 2 ? "unit-end" : "unit-start") + "\n");
                if (line)
                    line->RecordsWritten();
            }
        };
        write(0, 4);
        if (c.brokerAway)
            broker.Stop();
        write(4, 8);
        if (c.stationRestarts) {
            // Killed before the collector stored them: the mark still lags.
            line->Close(0);
            line.reset();
            write(8, 10);
        }
        if (c.brokerAway)
            broker.Start();
        if (c.stationRestarts) {
            line = CStationLine::Connect(options, error);
            ASSERT_TRUE(line) << c.name << ": " << error;
        }
        const std::map<std::string, int> received = receiver.WaitFor(ids);
        for (const std::string& id : ids)
            EXPECT_EQ(received.count(id), 1u) << c.name << ": " << id << " never arrived";
        EXPECT_EQ(line->Close(5000), c.collector) << c.name;
        uint64_t mark = 0;
        std::ifstream(CRecordSpool::MarkPath(log.string(), "s1")) >> mark;
        EXPECT_EQ(mark, c.collector ? fs::file_size(log) : runStart.size()) << c.name;
    }
}

TEST(Line, DatabaseStoresUnitRecordsOnceAndKeepsTheRestAside)
{
    const fs::path db = fs::temp_directory_path() / ("kt3916-records-" + std::to_string(getpid()) + ".db");
    fs::remove(db);
    CRecordDb records;
    std::string error;
    ASSERT_TRUE(records.Open(db.string(), error)) << error;
    using Added = CRecordDb::Added;
    std::string conflicting = UnitRecord("a-2", "unit-end");
    conflicting.replace(conflicting.find("passed"), 6, "failed");
    const struct {
        std::string text;
        const char* source;
        Added added;
        const char* why;
    } cases[] = {
        {UnitRecord("a-1", "unit-start"), "line", Added::Stored, ""},
        {UnitRecord("a-2", "unit-end"), "line", Added::Stored, ""},
        {UnitRecord("a-1", "unit-start"), "line", Added::Repeat, ""},
        {UnitRecord("a-2", "unit-end"), "import", Added::Repeat, ""},
        {conflicting, "line", Added::Conflict, "stored before with other content"},
        {UnitRecord("a-3", "unit-end", "s2"), "line", Added::Rejected, "a record of station s2"},
        {"{\"record\":\"run-start\",\"id\":\"a-0\"}", "import", Added::Rejected, "not unit-start or unit-end"},
        {"{\"record\":\"unit-end\",\"id\":\"a-4\"}", "line", Added::Rejected, "without 'run'"},
        {"not json", "line", Added::Rejected, "not valid UTF-8 JSON"},
        {"{\"record\":\"unit-end\",\"id\":\"\xff\"}", "line", Added::Rejected, "not valid UTF-8 JSON"},
        {"[1,2]", "line", Added::Rejected, "not a JSON object"},
        {UnitRecord("a-5", "unit-end")
             .replace(UnitRecord("a-5", "unit-end").find("\"exit_code\":0"), 13, "\"exit_code\":\"0\""),
         "line", Added::Rejected, "'exit_code' is not an integer"},
        {UnitRecord(std::string(200, 'i'), "unit-start"), "line", Added::Rejected, "its id is not 1 to 128 bytes"},
        {UnitRecord("a-6", "unit-start").insert(1, "\"pad\":\"" + std::string(70000, 'p') + "\","), "line",
         Added::Rejected, "larger than 65536 bytes"},
    };
    // Each field a unit record cannot do without, left out.
    for (const auto& [record, required] :
         {std::pair{"unit-start", std::vector<std::string>{"id", "run", "time", "unit", "device"}},
          std::pair{"unit-end", std::vector<std::string>{"id", "run", "time", "device", "result", "exit_code"}}}) {
        for (const std::string& field : required) {
            nlohmann::json json = nlohmann::json::parse(UnitRecord("w-" + field, record));
            json.erase(field);
            std::string id;
            std::string why;
            EXPECT_EQ(records.Add(json.dump(), "s1", "line", id, why), Added::Rejected) << record << " " << field;
            EXPECT_EQ(why, std::string("a ") + record + " without '" + field + "'");
        }
    }
    for (const auto& c : cases) {
        std::string id;
        std::string why;
        EXPECT_EQ(records.Add(c.text, "s1", c.source, id, why), c.added) << c.text.substr(0, 80);
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text.substr(0, 80) << ": " << why;
        if (c.added != Added::Stored && c.added != Added::Repeat) {
            EXPECT_TRUE(records.KeepAside("t", c.text, why, error)) << error;
        }
    }
    // Only unit records are records; the rest is aside, each with its reason.
    sqlite3* check = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &check), SQLITE_OK);
    const auto count = [check](const char* sql) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(check, sql, -1, &statement, nullptr);
        const int n = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
        sqlite3_finalize(statement);
        return n;
    };
    EXPECT_EQ(count("SELECT count(*) FROM unit_records"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM unit_records WHERE id = 'a-2' AND result = 'passed'"), 1)
        << "the first record stays";
    EXPECT_EQ(count("SELECT count(*) FROM rejected WHERE reason <> ''"), 10);
    sqlite3_close(check);

    // One collector per database, and the database is watched.
    EXPECT_TRUE(records.HoldForCollector(error)) << error;
    CRecordDb second;
    ASSERT_TRUE(second.Open(db.string(), error)) << error;
    EXPECT_FALSE(second.HoldForCollector(error));
    EXPECT_NE(error.find("process " + std::to_string(getpid()) + " on "), std::string::npos) << error;
    EXPECT_TRUE(records.StillThere(error)) << error;
    fs::rename(db, db.string() + ".old");
    EXPECT_FALSE(records.StillThere(error));
    EXPECT_NE(error.find("was deleted"), std::string::npos) << error;
    std::ofstream(db) << "";
    EXPECT_FALSE(records.StillThere(error));
    EXPECT_NE(error.find("was replaced"), std::string::npos) << error;
    for (const std::string suffix : {"", ".old", "-wal", "-shm", ".collector", ".old-wal", ".old-shm"})
        fs::remove(db.string() + suffix);
}
