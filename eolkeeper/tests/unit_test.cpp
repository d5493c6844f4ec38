// The boot helper's modules on their own: configuration reads and $NAME expansion, argument and
// device id splitting, the key table, directory cleaning, records, running programs, event FIFOs
// and tree writes through the real tree tool.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "basekit_log.h"
#include "bootcfg.h"
#include "dmtree.h"
#include "procstop.h"
#include "records.h"
#include "supervisor.h"
#include "support.h"
#include "sysutil.h"

using namespace ektest;
using namespace eolk;

namespace {

struct QuietLog : ::testing::Environment {
    void SetUp() override { dbg_level = -2; }
};
const auto *quiet = ::testing::AddGlobalTestEnvironment(new QuietLog);

TEST(BootConfig, ExpandsEnvironmentReferences) {
    setenv("EK_DATA", "/data/unit", 1);
    setenv("EK_EMPTY", "", 1);
    unsetenv("EK_UNSET");
    const struct {
        const char *text;
        bool ok;
        const char *want;
    } cases[] = {
        {"$EK_DATA/misc", true, "/data/unit/misc"},
        {"$EK_DATA", true, "/data/unit"},
        {"a-$EK_DATA-b", true, "a-/data/unit-b"},
        {"plain", true, "plain"},
        {"$EK_UNSET/misc", false, ""},
        {"$EK_EMPTY", false, ""},  // an empty result fails
        {"", false, ""},
        {"$", false, ""},  // the empty name has no value
    };
    for (const auto &c : cases) {
        std::string out = "unchanged";
        EXPECT_EQ(expand_env(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.want : "unchanged") << c.text;
    }
    std::string big(kMaxExpanded + 1, 'a'), out;
    EXPECT_FALSE(expand_env(big, out));
    EXPECT_TRUE(expand_env(big.substr(1), out));
}

TEST(BootConfig, ReadsTypedValuesByKeyPath) {
    TempDir t;
    setenv("EK_HOME", "/opt/unit", 1);
    unsetenv("EK_UNSET");
    spit(t / "c.json", R"({"dm_tree": {"work_dir": "$EK_HOME/tree", "bad": "$EK_UNSET", "n": 7},
                          "retry_wait": 3, "flag": true, "app_list": {"b": "1", "a": "2", "xc": ""}})");
    std::string s;
    EXPECT_EQ(cfg_string(t / "c.json", {"dm_tree", "work_dir"}, s), 0);
    EXPECT_EQ(s, "/opt/unit/tree");
    EXPECT_EQ(cfg_string(t / "c.json", {"dm_tree", "bad"}, s), -1);      // unset variable
    EXPECT_EQ(cfg_string(t / "c.json", {"dm_tree", "missing"}, s), -1);  // missing key
    CfgValue v;
    EXPECT_EQ(cfg_read(t / "c.json", CfgType::String, {"dm_tree", "n"}, v), 0);  // another type: empty, 0
    EXPECT_FALSE(v.found);
    long long n = 0;
    EXPECT_EQ(cfg_int(t / "c.json", {"retry_wait"}, n), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(cfg_read(t / "c.json", CfgType::Boolean, {"flag"}, v), 0);
    EXPECT_TRUE(v.found && v.boolean);
    EXPECT_EQ(join_names(app_names(t / "c.json")), "b,a,xc");  // file order
    spit(t / "broken.json", "{\"dm_tree\": ");
    EXPECT_EQ(cfg_string(t / "broken.json", {"dm_tree"}, s), -1);
    EXPECT_TRUE(app_names(t / "broken.json").empty());
    EXPECT_EQ(join_path({"/a/", "b", "c/", "d"}), "/a/b/c/d");
}

TEST(Supervisor, SplitsArgumentTextAndConsumer) {
    const struct {
        const char *args;
        bool ok;
        std::vector<std::string> app, consumer;
    } cases[] = {
        {"one two", true, {"/bin/app", "one", "two"}, {}},
        {"  one   two  ", true, {"/bin/app", "one", "two"}, {}},
        {"", true, {"/bin/app"}, {}},
        {"-v | /bin/log  -f x", true, {"/bin/app", "-v"}, {"/bin/log", "-f", "x"}},
        {"a|b|c", true, {"/bin/app", "a"}, {"b|c"}},
        {"a |  ", false, {}, {}},  // a "|" without a consumer
    };
    for (const auto &c : cases) {
        AppCommand cmd;
        ASSERT_EQ(parse_app_command("/bin/app", c.args, cmd), c.ok) << c.args;
        if (!c.ok)
            continue;
        EXPECT_EQ(cmd.app, c.app) << c.args;
        EXPECT_EQ(cmd.consumer, c.consumer) << c.args;
    }
}

TEST(TreeKeys, DeviceIdSerialAndKeyTable) {
    const struct {
        const char *devid;
        bool ok;
        const char *serial;
    } ids[] = {
        {"urn:vantrelli:device:VIN123", true, "VIN123"},
        {"::urn::vantrelli:::device:VIN9:extra", true, "VIN9"},
        {"urn:vantrelli:device:", false, ""},
        {"urn:vantrelli", false, ""},
        {"", false, ""},
    };
    for (const auto &c : ids) {
        std::string s;
        EXPECT_EQ(devid_serial(c.devid, s), c.ok) << c.devid;
        if (c.ok) {
            EXPECT_EQ(s, c.serial);
        }
    }
    const struct {
        const char *key;
        const char *path;
        const char *type;
    } keys[] = {
        {"hardware_rev", "DevInfo/Ext/Vantrelli/Hardware/1", "chr"},
        {"wired-mmi", "DevInfo/Network/wired-rmi", "chr"},
        {"server_key_password", "DMAcc/Vantrelli/AppAuth/lumivark/AAuthData/PrivateKeyPassword", "chr"},
        {"server_key_file", "DMAcc/Vantrelli/AppAuth/lumivark/AAuthData/PrivateKey", "bin"},
        {"devinfo_hardware", "DevInfo/Ext/Vantrelli/Hardware", "node"},
    };
    for (const auto &c : keys) {
        const TreeKey *row = find_tree_key(c.key);
        ASSERT_NE(row, nullptr) << c.key;
        EXPECT_STREQ(row->path, c.path);
        EXPECT_STREQ(row->type, c.type);
    }
    EXPECT_EQ(find_tree_key("no_such_key"), nullptr);
    EXPECT_TRUE(secret_row(*find_tree_key("otp_key")));
    EXPECT_TRUE(secret_row(*find_tree_key("qm7bus_key_password")));
    EXPECT_FALSE(secret_row(*find_tree_key("server_url")));
}

TEST(Directories, CleaningKeepsIniFilesAndNeverFollowsLinks) {
    TempDir t;
    spit(t / "outside/precious", "x");
    spit(t / "work/a/b/file", "x");
    spit(t / "work/a/eolkeeper.ini", "keep");
    spit(t / "work/otahelper.ini", "keep");
    spit(t / "work/other", "x");
    ASSERT_EQ(symlink((t / "outside").c_str(), (t / "work/link").c_str()), 0);
    EXPECT_EQ(clean_dir(t / "work"), 0);
    EXPECT_EQ(slurp(t / "work/a/eolkeeper.ini"), "keep");
    EXPECT_EQ(slurp(t / "work/otahelper.ini"), "keep");
    EXPECT_FALSE(fs::exists(t / "work/a/b"));
    EXPECT_FALSE(fs::exists(t / "work/other"));
    EXPECT_FALSE(fs::is_symlink(t / "work/link"));
    EXPECT_EQ(slurp(t / "outside/precious"), "x");
    spit(t / "gone/x", "x");
    EXPECT_EQ(clean_dir(t / "gone"), 0);
    EXPECT_FALSE(fs::exists(t / "gone"));
    EXPECT_EQ(clean_dir(t / "never-there"), 0);
    EXPECT_EQ(clean_dir(t / "outside/precious"), -1);  // not a directory
}

TEST(Records, WriteReadRemove) {
    TempDir t;
    // Without the records directory a name that climbs out of it does not reach misc/.
    fs::create_directories(t / "misc");
    EXPECT_EQ(record_write(t.path, "../eol.triggering", "x"), -1);
    EXPECT_FALSE(fs::exists(t / "misc/eol.triggering"));
    fs::create_directories(t / "misc/records");
    EXPECT_EQ(record_write(t.path, "../eol.triggering", "2026-01-02 03:04:05 first"), 0);
    EXPECT_EQ(record_write(t.path, "../eol.triggering", "2026-01-02 03:04:05"), 0);
    EXPECT_EQ(slurp(t / "misc/eol.triggering"), std::string("2026-01-02 03:04:05") + '\0');
    EXPECT_EQ(record_exists(t.path, "../eol.triggering"), 1);
    std::string got;
    EXPECT_EQ(record_read(t.path, "../eol.triggering", got), 0);
    EXPECT_EQ(got, "2026-01-02 03:04:05");
    EXPECT_EQ(record_write(t.path, "pki_ready", ""), 0);  // enroller's empty flag
    EXPECT_EQ(record_read(t.path, "pki_ready", got), 0);
    EXPECT_EQ(got, "");
    EXPECT_EQ(record_remove(t.path, "pki_ready"), 0);
    EXPECT_EQ(record_remove(t.path, "pki_ready"), 0);  // missing is fine
    EXPECT_EQ(record_exists(t.path, "pki_ready"), 0);
    EXPECT_EQ(record_read(t.path, "pki_ready", got), -1);
    EXPECT_EQ(record_exists(t.path, nullptr), 0);
}

// Bytes from outside (the event FIFOs) reach log lines only as printable text.
TEST(Logging, OutsideBytesArePrintable) {
    struct {
        std::string in, out;
    } cases[] = {
        {"1", "1"},
        {"", ""},
        {"1\x1b[31mred\nforged line\r", "1\\x1b[31mred\\x0aforged line\\x0d"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"back\\slash \x7f\xc3\xa9", "back\\x5cslash \\x7f\\xc3\\xa9"},
    };
    for (auto &c : cases)
        EXPECT_EQ(printable(c.in), c.out) << c.in;
}

TEST(Programs, RunWithArgumentVectorAndStandardInput) {
    TempDir t;
    spit(t / "in", "from the file");
    std::string out;
    // A value with spaces and quotes stays one argument: no shell sees it.
    int st = run_program({"/usr/bin/printf", "[%s]", "a b \"c\" $HOME;x"}, &out, 1024);
    EXPECT_EQ(exit_code(st), 0);
    EXPECT_EQ(out, "[a b \"c\" $HOME;x]");
    out.clear();
    EXPECT_EQ(exit_code(run_program({"/bin/cat"}, &out, 1024, t / "in")), 0);
    EXPECT_EQ(out, "from the file");
    out.clear();
    EXPECT_EQ(exit_code(run_program({"/bin/cat"}, &out, 4, t / "in")), 0);  // cut at the buffer size
    EXPECT_EQ(out, "from");
    EXPECT_EQ(exit_code(run_program({"/bin/sh", "-c", "exit 3"})), 3);
    EXPECT_EQ(run_program({t / "no-such-program"}), -1);
    EXPECT_EQ(run_program({"/bin/cat"}, nullptr, 0, t / "no-such-input"), -1);
    EXPECT_EQ(stop_applications(",,,"), -1);
}

// A cmdline text: the arguments, each ended by a NUL.
std::string cmdline(std::initializer_list<const char *> args) {
    std::string out;
    for (const char *a : args)
        out += std::string(a) + '\0';
    return out;
}

// Which process runs the unit's application: the kernel's 15-character name narrows, the full name
// decides, and only the unit's own user's live processes count.
TEST(Processes, TheFullProgramNameOfTheUnitsOwnUser) {
    const std::string name = "application_long";  // 16 characters: the kernel keeps "application_lon"
    const std::string mine = "State:\tS (sleeping)\nUid:\t1000\t1000\t1000\t1000\n";
    const std::string args = cmdline({"/opt/bin/application_long", "-v"});
    const struct {
        const char *what;
        ProcessView view;
        bool runs;
    } cases[] = {
        {"the program", {"application_lon\n", mine, args, "/opt/bin/application_long"}, true},
        {"replaced on disk", {"application_lon\n", mine, args, "/opt/bin/application_long (deleted)"}, true},
        {"a script", {"application_lon\n", mine, cmdline({"/bin/sh", "/opt/bin/application_long"}), "/usr/bin/dash"}, true},
        {"started through a link", {"application_lon\n", mine, args, "/opt/real/app-1.2"}, true},
        {"a sibling of 15 equal characters",
         {"application_lon\n", mine, cmdline({"/opt/bin/application_longer"}), "/opt/bin/application_longer"},
         false},
        {"another name with the argument",
         {"sleep\n", mine, cmdline({"sleep", "application_long"}), "/usr/bin/sleep"}, false},
        {"another user's", {"application_lon\n", "State:\tS\nUid:\t1001\t1001\t1001\t1001\n", args,
                            "/opt/bin/application_long"}, false},
        {"set-user-ID to another user", {"application_lon\n", "State:\tS\nUid:\t1000\t0\t0\t0\n", args,
                                         "/opt/bin/application_long"}, false},
        {"a zombie", {"application_lon\n", "State:\tZ (zombie)\nUid:\t1000\t1000\t1000\t1000\n", "", ""}, false},
        {"no status", {"application_lon\n", "", args, "/opt/bin/application_long"}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(runs_program(c.view, name, 1000), c.runs) << c.what;
    // A short name is the kernel's name itself.
    EXPECT_TRUE(runs_program({"ekA\n", mine, cmdline({"ekA"}), "/usr/bin/ekA"}, "ekA", 1000));
}

// One listener per test kind; the callback counts calls.
std::atomic<int> g_calls{0};
std::atomic<int> g_last_kind{-1};
int count_cb(int kind, void *, void *arg) {
    if (kind == EVENT_GET_EOL)
        static_cast<EolStatusRecord *>(arg)->status = 4;
    if (kind == EVENT_PKIREADY && strcmp(static_cast<const char *>(arg), "/data/pki.p12") != 0)
        return -1;
    g_last_kind = kind;
    ++g_calls;
    return 0;
}

// Writes one message and waits until the listener has read it (a byte stream joins messages that
// nobody read in between).
void write_fifo(const std::string &path, const std::string &msg) {
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ASSERT_EQ(write(fd, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
    EXPECT_TRUE(wait_until(
        [fd] {
            int pending = -1;
            return ioctl(fd, FIONREAD, &pending) == 0 && pending == 0;
        },
        std::chrono::seconds(120)));
    close(fd);
}

TEST(Events, OnlyMessagesStartingWithOneCallBackOnce) {
    static TempDir t;  // the listener outlives the test
    // An existing FIFO that anybody could write is not taken over (made anew: see Trigger below).
    fs::create_directories(t / "misc/ota_events");
    ASSERT_EQ(mkfifo((t / "misc/ota_events/pkiready").c_str(), 0666), 0);
    chmod((t / "misc/ota_events/pkiready").c_str(), 0666);
    chmod((t / "misc/ota_events").c_str(), 0777);
    ASSERT_EQ(register_event(t.path, EVENT_SET_EOL, count_cb, nullptr, FifoAccess{}), 0);
    ASSERT_EQ(register_event(t.path, EVENT_PKIREADY, count_cb, nullptr, FifoAccess{}), 0);
    struct stat st;
    ASSERT_EQ(stat((t / "misc/ota_events/set_eol").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat((t / "misc/ota_events/pkiready").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat((t / "misc/ota_events").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u);

    // With a group for the triggering components: the group may write, others not.
    ASSERT_EQ(register_event(t.path, EVENT_GET_EOL, count_cb, nullptr, FifoAccess{getegid()}), 0);
    ASSERT_EQ(stat((t / "misc/ota_events/get_eol").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0620u);
    EXPECT_EQ(st.st_gid, getegid());

    write_fifo(t / "misc/ota_events/set_eol", "0");
    write_fifo(t / "misc/ota_events/set_eol", "1\n");
    ASSERT_TRUE(wait_until([] { return g_calls.load() == 1; }, std::chrono::seconds(120)));
    write_fifo(t / "misc/ota_events/pkiready", "1");
    ASSERT_TRUE(wait_until([] { return g_calls.load() == 2; }, std::chrono::seconds(120)));
    EXPECT_EQ(g_last_kind.load(), EVENT_PKIREADY);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // no second delivery of either
    EXPECT_EQ(g_calls.load(), 2);
}

// The owner of the ota_events directory could remove an event FIFO and put one of their own in its
// place: a directory of another user is refused, with nothing made or removed in it; once it is the
// unit's again, the FIFO is made there.
TEST(Events, ADirectoryOfAnotherUserIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a directory to another user";
    static TempDir t;  // the listener outlives the test
    const std::string dir = t / "misc/ota_events";
    fs::create_directories(dir);
    spit(dir + "/theirs", "");
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);  // nobody
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    EXPECT_EQ(register_event(t.path, EVENT_SET_EOL, count_cb, nullptr, FifoAccess{}), 1);
    EXPECT_FALSE(fs::exists(dir + "/set_eol"));
    EXPECT_TRUE(fs::exists(dir + "/theirs"));
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);  // root's is fit
    EXPECT_EQ(register_event(t.path, EVENT_SET_EOL, count_cb, nullptr, FifoAccess{}), 0);
    ASSERT_EQ(lstat((dir + "/set_eol").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// True when a descriptor of this process other than except is open on path (the path as it is now).
bool holds_open(const std::string &path, int except) {
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code rc;
        if (e.path().filename() != std::to_string(except) && fs::read_symlink(e.path(), rc) == fs::path(path))
            return true;
    }
    return false;
}

// The trigger channel, waited for on a thread of its own as eolkeeper waits at start.
struct TriggerWait {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    TriggerWait(const std::string &data, FifoAccess access) {
        // Detached: should a case fail, the wait must not hold the test program.
        std::thread([data, access, done = done] {
            wait_trigger(data, access);
            *done = true;
        }).detach();
    }
};

// The FIFO found at the trigger path is made anew rather than narrowed: a writer that opened it while
// anybody could is left writing into a FIFO nobody reads; a writer of the new one triggers.
TEST(Trigger, AFifoOpenedBeforeTheStartIsNoLongerTheChannel) {
    static TempDir t;  // the wait may outlive a failed case
    const std::string fifo = t / "misc/ota_events/eolkeeper";
    fs::create_directories(t / "misc/ota_events");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    chmod(fifo.c_str(), 0666);
    // Opened for reading and writing, so that it needs no reader to stay open (as a writer that opened
    // it while eolkeeper was not yet reading would).
    int early = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(early, 0);
    struct stat st, old_fifo;
    ASSERT_EQ(fstat(early, &old_fifo), 0);
    TriggerWait wait(t.path, FifoAccess{});
    // Once the channel is open (a descriptor of ours other than the early one names the path), the
    // early writer's byte does not trigger: it stays in the old FIFO, where only its own descriptor
    // reads it back.
    ASSERT_TRUE(wait_until([&] { return holds_open(fifo, early); }, std::chrono::seconds(20)));
    ASSERT_EQ(write(early, "\x01", 1), 1);
    EXPECT_FALSE(wait_until([&] { return wait.done->load(); }, std::chrono::seconds(2))) << "the early writer triggered";
    char back = 0;
    EXPECT_EQ(read(early, &back, 1), 1);
    close(early);
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, old_fifo.st_ino) << "the FIFO was not made anew";
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    // A writer of the channel as it is now triggers.
    int fd = -1;
    ASSERT_TRUE(wait_until([&] { return (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, std::chrono::seconds(20)));
    ASSERT_EQ(write(fd, "\x01", 1), 1);
    close(fd);
    EXPECT_TRUE(wait_until([&] { return wait.done->load(); }, std::chrono::seconds(20)));
}

// Who may write the trigger: the daemon's user and the configured group. A FIFO that another user
// made (as a provisioning tool of its own user would) is made anew; that user, a member of the group,
// then triggers; another user outside it cannot even open the channel.
TEST(Trigger, AnotherUserOfTheGroupTriggersAndOthersCannot) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    static TempDir t;
    chmod(t.path.c_str(), 0755);
    const std::string fifo = t / "misc/ota_events/eolkeeper";
    fs::create_directories(t / "misc/ota_events");
    chmod((t / "misc").c_str(), 0755);
    const uid_t other = 65534;    // nobody
    const gid_t group = 4242;     // the group of the triggering components
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(chown(fifo.c_str(), other, other), 0);
    TriggerWait wait(t.path, FifoAccess{group});
    struct stat st;
    ASSERT_TRUE(wait_until([&] { return stat(fifo.c_str(), &st) == 0 && st.st_uid == geteuid(); },
                           std::chrono::seconds(20)));
    EXPECT_EQ(st.st_mode & 07777, 0620u);
    EXPECT_EQ(st.st_gid, group);
    // A child as the other user writes 0x01 and exits with 0, or 1 when it cannot open the channel.
    auto write_as = [&](std::vector<gid_t> groups) {
        pid_t pid = fork();
        if (pid == 0) {
            if (setgroups(groups.size(), groups.data()) != 0 || setgid(other) != 0 || setuid(other) != 0)
                _exit(2);
            int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            _exit(fd >= 0 && write(fd, "\x01", 1) == 1 ? 0 : 1);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(write_as({}), 1);
    EXPECT_FALSE(*wait.done);
    EXPECT_EQ(write_as({group}), 0);
    EXPECT_TRUE(wait_until([&] { return wait.done->load(); }, std::chrono::seconds(20)));
}

}  // namespace
