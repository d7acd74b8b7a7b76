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
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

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

std::string UnitRecord(const std::string& id, const char* record)
{
    return std::string("{\"record\":\"") + record + "\",\"id\":\"" + id + "\",\"unit\":\"" + id +
           "-u\",\"run\":\"0123456789abcdef\",\"time\":\"2026-12-08T16:20:00.123Z\",\"device\":\"D:\"," +
           "\"identity\":\"KTDEV KT3916 FLASHER\",\"result\":\"passed\",\"exit_code\":0}";
}

void Append(const fs::path& log, const std::string& text)
{
    std::ofstream(log, std::ios::app) << text;
}

// What a subscriber of the station's unit topic received, id by id.
class Receiver {
public:
    explicit Receiver(const std::string& url)
    {
        MqttSettings settings;
        std::string error;
        EXPECT_TRUE(ParseLineUrl(url, settings.url, error)) << error;
        settings.strClientId = "receiver";
        settings.bCleanSession = false;
        m_link.onConnection = [this, line = settings.url.strLine](bool up) {
            if (up)
                m_link.Subscribe(StationWildcard(line, "unit"));
        };
        m_link.onMessage = [this](const std::string&, const std::string& payload, bool) {
            std::lock_guard lock(m_mutex);
            const size_t at = payload.find("\"id\":\"") + 6;
            ++m_ids[payload.substr(at, payload.find('"', at) - at)];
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
        {"http://broker/L", false, false, "", 0, "--line takes mqtt://HOST[:PORT]/LINE"},
        {"mqtt://broker", false, false, "", 0, "names no line"},
        {"mqtt://broker/", false, false, "", 0, "the line name must be"},
        {"mqtt://broker/a/b", false, false, "", 0, "the line name must be"},
        {"mqtt://broker/L#", false, false, "", 0, "the line name must be"},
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
    EXPECT_EQ(StationOfTopic(StationTopic("L1", "st-4", "unit")), "st-4");
    EXPECT_EQ(StationOfTopic(ApprovedTopic("L1")), "");
}

// The mark only ever lags: acknowledgements out of order move it to the
// oldest record still waiting; a mark of another file counts for nothing.
TEST(Line, SpoolMarkStopsAtTheOldestUnacknowledgedRecord)
{
    const fs::path log = fs::temp_directory_path() / ("kt3916-spool-" + std::to_string(getpid()) + ".log");
    fs::remove(log);
    const std::string command = "{\"t_ms\":1,\"cdb\":\"12\"}\n";
    const std::string a = UnitRecord("r-1", "unit-start") + "\n";
    const std::string b = UnitRecord("r-2", "unit-end") + "\n";
    Append(log, command + a + command + b + UnitRecord("r-3", "unit-start"));  // r-3 not yet whole

    const struct {
        const char* name;
        std::vector<size_t> acked;  // indexes into the records read
        uint64_t mark;
        size_t sentAgain;  // by a spool that starts at the mark
    } cases[] = {
        {"none acknowledged", {}, command.size(), 2},
        {"the later one only", {1}, command.size(), 2},
        {"the older one only", {0}, command.size() * 2 + a.size(), 1},
        {"both", {1, 0}, command.size() * 2 + a.size() + b.size(), 0},
    };
    for (const auto& c : cases) {
        fs::remove(CRecordSpool::MarkPath(log.string()));
        CRecordSpool spool(log.string());
        std::string error;
        ASSERT_TRUE(spool.Open(error)) << error;
        const std::vector<SpoolRecord> records = spool.ReadNew();
        ASSERT_EQ(records.size(), 2u) << c.name;
        EXPECT_EQ(records[0].strId, "r-1");
        EXPECT_EQ(records[1].strLine + "\n", b);
        for (size_t i : c.acked)
            spool.Acked(records[i].nOffset);
        ASSERT_TRUE(spool.SaveMark(error)) << error;
        uint64_t mark = 0;
        std::ifstream(CRecordSpool::MarkPath(log.string())) >> mark;
        EXPECT_EQ(mark, c.mark) << c.name;
        // A new spool starts at the mark: only what was not acknowledged.
        CRecordSpool again(log.string());
        ASSERT_TRUE(again.Open(error));
        EXPECT_EQ(again.ReadNew().size(), c.sentAgain) << c.name;
    }
    // The rest of r-3 arrives: now it is a record.
    Append(log, "\n");
    CRecordSpool spool(log.string());
    std::string error;
    ASSERT_TRUE(spool.Open(error));
    EXPECT_EQ(spool.ReadNew().back().strId, "r-3");
    // A mark written for another file (the log was replaced) is ignored.
    std::ofstream(CRecordSpool::MarkPath(log.string())) << "99999 1\n";
    CRecordSpool replaced(log.string());
    ASSERT_TRUE(replaced.Open(error));
    EXPECT_EQ(replaced.ReadNew().size(), 3u);
    fs::remove(log);
    fs::remove(CRecordSpool::MarkPath(log.string()));
}

// Records written while the broker is away, or before the station stopped
// without their acknowledgement, still reach the line: none is lost.
TEST(Line, RecordsReachTheBrokerAcrossItsRestartAndTheStationsRestart)
{
    const struct {
        const char* name;
        bool brokerAway;       // stopped while records are written, then started again
        bool stationRestarts;  // a new seat on the same log
    } cases[] = {
        {"broker stays", false, false},
        {"broker away", true, false},
        {"station restarts", false, true},
        {"both", true, true},
    };
    for (const auto& c : cases) {
        TestBroker broker;
        const fs::path log = broker.Dir() / "station.log";
        Append(log, "{\"record\":\"run-start\",\"run\":\"0123456789abcdef\"}\n");
        Receiver receiver(broker.Url("L"));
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
            // Killed before the broker acknowledged: the mark still lags.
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
        EXPECT_EQ(line->Close(5000), 0u) << c.name;
    }
}

TEST(Line, DatabaseStoresEachRecordOnceWhateverItsSource)
{
    const fs::path db = fs::temp_directory_path() / ("kt3916-records-" + std::to_string(getpid()) + ".db");
    fs::remove(db);
    CRecordDb records;
    std::string error;
    ASSERT_TRUE(records.Open(db.string(), error)) << error;
    const struct {
        std::string text;
        const char* source;
        CRecordDb::Added added;
    } cases[] = {
        {UnitRecord("a-1", "unit-start"), "line", CRecordDb::Added::Stored},
        {UnitRecord("a-2", "unit-end"), "line", CRecordDb::Added::Stored},
        {UnitRecord("a-1", "unit-start"), "line", CRecordDb::Added::Repeat},
        {UnitRecord("a-2", "unit-end"), "import", CRecordDb::Added::Repeat},
        {"{\"record\":\"run-start\",\"id\":\"a-0\"}", "import", CRecordDb::Added::NotARecord},
        {"{\"t_ms\":1}", "import", CRecordDb::Added::NotARecord},
        {"not json", "line", CRecordDb::Added::NotARecord},
    };
    for (const auto& c : cases)
        EXPECT_EQ(records.Add(c.text, "s1", c.source, error), c.added) << c.text;
    fs::remove(db);
    fs::remove(db.string() + "-wal");
    fs::remove(db.string() + "-shm");
}
