// flashagent as a reviewer runs it: its command line, and version queries from the DM client
// (uadrive) through qm7broker and libagentcore to ecusim on the CAN hub.
#include "../ecusim_fixture.h"
#include "../package_fixture.h"
#include "package_zip.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace {

// A program with its standard output and error in one file; killed if still running at the end.
class Program {
  public:
    // without_can: the program uses no CAN socket, so it runs without the preload libraries.
    Program(std::vector<std::string> args, std::string out, bool without_can = false) : out_(std::move(out)) {
        // Entries are the parent's own pointers, not copies, and only need to live until
        // posix_spawn returns. With without_can, each entry beginning with the 11 characters
        // "LD_PRELOAD=" is left out, so the child starts without the preload libraries.
        std::vector<char *> env;
        for (char **e = environ; *e; ++e)
            if (!without_can || strncmp(*e, "LD_PRELOAD=", 11) != 0)
                env.push_back(*e);
        env.push_back(nullptr);
        // argv points into the strings held by args, which lives until the constructor returns,
        // after the spawn. The list ends with nullptr as posix_spawn requires.
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // In the child, descriptor 1 is opened on out_ and truncated, and then descriptor 2 is
        // made a copy of it. Standard output and error therefore share one file offset and appear
        // in the order they were written.
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        // argv[0] is used as a path (posix_spawn, not posix_spawnp), so every binary must be given
        // with its path. If the spawn fails, pid_ is set to -1 and the destructor does nothing.
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), env.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    // If the program is still running, it is killed with SIGKILL and then reaped, so no test
    // leaves a child or a zombie behind. After wait() has returned a status, pid_ is -1 and this
    // step is skipped.
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status (signals as 128 + number), or -1 when it runs past the limit.
    int wait(std::chrono::milliseconds limit = 120s) {
        int status = 0;
        // eventually polls the predicate until it holds or the limit passes, and WNOHANG keeps
        // each poll from blocking. On a timeout pid_ stays set, so the destructor still kills the
        // program.
        if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit))
            return -1;
        // The child has been reaped. Clearing pid_ stops the destructor from signalling a pid that
        // the system may already have reused.
        pid_ = -1;
        // For example, exit(1) gives 1, and death by SIGKILL, which is signal 9, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void signal(int sig) { kill(pid_, sig); }
    // The file is read as it stands, so this can be called while the program still runs, for
    // example to poll for a line in the log.
    std::string output() const { return read_file(out_); }

  private:
    std::string out_;
    pid_t pid_ = -1;
};

class FlashagentProgram : public CanTest {
  protected:
    std::string dir() const { return canharness::test_dir(); }
    std::string path(const std::string &name) const { return dir() + "/" + name; }
    // FLASHAGENT_BIN becomes argv[0], and the output goes to <tag>.out in the test directory. The
    // preload libraries are kept, so the agent can reach the CAN hub.
    std::unique_ptr<Program> run(std::vector<std::string> args, const std::string &tag) {
        args.insert(args.begin(), FLASHAGENT_BIN);
        return std::make_unique<Program>(args, path(tag + ".out"));
    }
    void make_cert(const std::string &args) {
        // The certificate tool runs with LD_PRELOAD unset, and its output is discarded. A non-zero
        // exit fails the test and prints the command.
        std::string cmd = "env -u LD_PRELOAD " + std::string(MAKE_BUS_CERT) + " " + dir() + " " + args + " >/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    void start_broker() {
        // The broker's and the DM client's certificates must exist before the broker starts,
        // because the broker and every later query read them from the test directory.
        make_cert("broker --broker");
        make_cert("dm --dm-client");
        // Port 0 lets the system choose a free port, which the broker writes to the port file.
        // without_can is true because the broker uses no CAN socket.
        broker_ = std::make_unique<Program>(
            std::vector<std::string>{QM7BROKER_BIN, "--cert", path("broker/cert.pem"), "--key", path("broker/private.pem"),
                                     "--ca", path("ca/ca.pem"), "--listen", "127.0.0.1:0", "--port-file", path("port"),
                                     "--quiet"},
            path("broker.out"), true);
        // The port file is polled until it has content, and url_ is built only after that.
        ASSERT_TRUE(eventually([&] { return !read_file(path("port")).empty(); }, 120s));
        url_ = "tcp://127.0.0.1:" + read_file(path("port"));
        while (!url_.empty() && url_.back() == '\n')
            url_.pop_back();
    }
    // uadrive as the DM client: its status and what it printed.
    std::pair<int, std::string> query(const std::string &type, const std::string &package) {
        // Each query writes to its own numbered file (uadrive1.out, uadrive2.out, …), so earlier
        // output stays for diagnosis. The call blocks until the client exits, or returns -1 after
        // the default 120 s.
        Program q({UADRIVE_BIN, "--cert", path("dm/cert.pem"), "--key", path("dm/private.pem"), "--ca", path("ca/ca.pem"),
                   "--url", url_, "--timeout", "60", "query-package", type, package},
                  path("uadrive" + std::to_string(++queries_) + ".out"), true);
        int status = q.wait();
        return {status, q.output()};
    }
    // The agent's certificate and configuration for ecu1 on 7E0/7E8, and the package ecu1-fw.zip that
    // flashes image at 0x08000000 with security access.
    void make_package(const pkgtest::Bytes &image) {
        // The certificate names ecu1 only, which matches the single configuration written next:
        // 4-byte version reads by ReadDataByIdentifier F189 on 7E0/7E8.
        make_cert("agent --ua ecu1");
        std::ofstream(path("config.xml"))
            << "<ecus><config><mode>CAN</mode><name>ecu1</name><ReqID>7E0</ReqID><RespID>7E8</RespID><candev>can0"
               "</candev><VERSION-LENGTH>4</VERSION-LENGTH><GET-VERSION><UDS><SEQ>22F189</SEQ></UDS></GET-VERSION>"
               "</config></ecus>";
        // The security library is zipped on its own first. That zip then goes into the package as
        // libecusecalgo.zip.
        make_zip(path("sec.zip"), {{"libecusecalgo.so", file_text(std::string(ECUSECALGO_DIR) + "/libecusecalgo.so")}});
        // install_xml is given the image size, and the HEX file puts the image at 0x08000000 in
        // 32-byte records.
        make_zip(path("ecu1-fw.zip"), {{"SeqFileConfiguration", flash_sequence()},
                                       {"install.xml", install_xml(image.size())},
                                       {"app.hex", pkgtest::intel_hex({{0x08000000, image}}, 32)},
                                       {"libecusecalgo.zip", file_text(path("sec.zip"))}});
    }
    // The broker runs for as long as the fixture and is killed when the fixture goes away. url_
    // stays empty until start_broker has read the port, and queries_ numbers the query output
    // files.
    std::unique_ptr<Program> broker_;
    std::string url_;
    int queries_ = 0;
};

TEST_F(FlashagentProgram, CommandLineErrors) {
    // Each argument set, from -V to -v followed by a stray -m, must exit with 1 and print the
    // usage text.
    for (std::vector<std::string> args : {std::vector<std::string>{"-V"}, {"-h"}, {"-x"}, {"-C"}, {"-v", "-m"}}) {
        auto p = run(args, "usage");
        EXPECT_EQ(p->wait(), 1) << args[0];
        std::string out = p->output();
        // rfind at position 0 checks that the output begins with the usage line, which contains
        // the program's path.
        EXPECT_EQ(out.rfind(std::string("Usage: ") + FLASHAGENT_BIN + " [OPTION...]\n\n  -u url", 0), 0u) << out;
        EXPECT_NE(out.find("  -h         display this help and exit\n"), std::string::npos) << out;
    }
    // A configuration path that does not exist must make the agent exit with 255 after it logs
    // three lines: the missing file, the failed parse and the failed initialisation.
    auto missing = run({"-C", "/nonexistent.xml"}, "missing");
    EXPECT_EQ(missing->wait(), 255);
    std::string out = missing->output();
    for (const char *line : {"/nonexistent.xml not present", "/nonexistent.xml Parsing failed", "UDS UA Initialization Failed"})
        EXPECT_NE(out.find(line), std::string::npos) << out;
}

TEST_F(FlashagentProgram, AnswersVersionQueriesAndStopsOnSigint) {
    // The simulated ECU answers only on 7E0/7E8 and reports DID F189 as "1.05". ecu2's IDs,
    // 7E1/7E9, get no answer.
    EcuSim sim("ids 7E0 7E8\ndid F189 ascii \"1.05\"\n");
    ASSERT_TRUE(sim.ready());
    start_broker();
    // The agent's certificate names both ECUs, to match the two configurations written next.
    make_cert("agent --ua ecu1 --ua ecu2");
    std::ofstream(path("config.xml"))
        << "<ecus><config><mode>CAN</mode><name>ecu1</name><ReqID>7E0</ReqID><RespID>7E8</RespID><candev>can0</candev>"
           "<VERSION-LENGTH>4</VERSION-LENGTH><GET-VERSION><UDS><SEQ>22F189</SEQ></UDS></GET-VERSION></config>"
           "<config><mode>CAN</mode><name>ecu2</name><ReqID>7E1</ReqID><RespID>7E9</RespID><candev>can0</candev>"
           "<VERSION-LENGTH>4</VERSION-LENGTH><GET-VERSION><UDS><SEQ>22F189</SEQ></UDS></GET-VERSION></config></ecus>";
    // Giving -v twice raises both debug levels to 2, as the final log check expects.
    auto agent = run({"-u", url_, "-k", path("agent"), "-c", path("cache"), "-C", path("config.xml"), "-v", "-v"}, "agent");
    // The agent has joined the bus once it answers.
    std::pair<int, std::string> first;
    // Queries sent before the agent has joined the bus fail. The loop retries until one exits with
    // 0 and keeps that query's result in first.
    ASSERT_TRUE(eventually(
        [&] {
            first = query("ecu1", "ecu1-fw");
            return first.first == 0;
        },
        120s))
        << agent->output();
    EXPECT_NE(first.second.find(R"("package":{"name":"ecu1-fw","type":"ecu1","version":"1.05"})"), std::string::npos)
        << first.second;

    // ecu2 has no simulated ECU behind it: the read fails twice and the DM client gets the text.
    auto [status, failed] = query("ecu2", "ecu2-fw");
    // The client itself succeeds; the failed read shows only in the text it prints.
    EXPECT_EQ(status, 0);
    EXPECT_NE(failed.find(R"("failure":"Not able to read version from the ECU")"), std::string::npos) << failed;

    // SIGINT must stop the agent cleanly with status 0, after which the whole log is searched.
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait(120s), 0);
    std::string out = agent->output();
    for (const char *line : {"debug level=2, libagentcore level=2", "Generic UDS Update Agent: ",
                             "updateagent agentcore-standin", "**** Configuration 2 *****", "ECU Name: ecu2",
                             "No response.. Retrying one more time.."})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST_F(FlashagentProgram, InstallsAPackageFromTheDmClient) {
    // The simulated ECU has security level 1, memory at 0x08000000 of size 0x10000, blocks of at
    // most 1026 bytes, and routine 0202 set to crc.
    EcuSim sim("ids 7E0 7E8\ndid F189 ascii \"1.0\"\nsecurity 1 \"SIG123\"\nmemory 08000000 10000\nmaxblock 1026\n"
               "routine 0202 crc\n");
    ASSERT_TRUE(sim.ready());
    start_broker();
    // The 6000-byte image fits well inside the simulated memory.
    pkgtest::Bytes image = pkgtest::pattern(6000, 4);
    make_package(image);
    auto agent = run({"-u", url_, "-k", path("agent"), "-c", path("cache"), "-C", path("config.xml")}, "agent");
    // A successful query shows that the agent is on the bus before the update is offered.
    ASSERT_TRUE(eventually([&] { return query("ecu1", "ecu1-fw").first == 0; }, 120s)) << agent->output();
    // The client gets --timeout 30, while the test waits up to 120 s for it to exit.
    Program dm({UADRIVE_BIN, "--cert", path("dm/cert.pem"), "--key", path("dm/private.pem"), "--ca", path("ca/ca.pem"),
                "--url", url_, "--timeout", "30", "ready-update", "ecu1", "ecu1-fw", "2.0", path("ecu1-fw.zip")},
               path("ready.out"), true);
    EXPECT_EQ(dm.wait(120s), 0);
    std::string out = dm.output();
    for (const char *text : {R"("status":"INSTALL_IN_PROGRESS")", R"("progress":100)", R"("status":"INSTALL_COMPLETED")"})
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait(120s), 0);
    // The simulator is stopped before its memory is read, so the dump is final.
    sim.stop();
    std::string mem = sim.memory();
    ASSERT_GE(mem.size(), image.size());
    // Only the first image.size() bytes are compared; the rest of the simulated memory is not
    // checked.
    EXPECT_EQ(pkgtest::Bytes(mem.begin(), mem.begin() + static_cast<long>(image.size())), image);
    // After a completed install, the cache directory must be empty.
    EXPECT_TRUE(std::filesystem::is_empty(path("cache")));
}

// An ECU that answers RequestDownload with response pending for ever cannot hold the agent: SIGINT
// ends it, and the DM client, still there, hears that the install failed and why.
TEST_F(FlashagentProgram, SigintEndsAnInstallThatTheEcuKeepsPending) {
    // pending 34 makes the simulator answer service 34 with response pending, as the comment above
    // the test describes.
    EcuSim sim("ids 7E0 7E8\ndid F189 ascii \"1.0\"\nsecurity 1 \"SIG123\"\nmemory 08000000 10000\nmaxblock 1026\n"
               "pending 34 1000 500\n");
    ASSERT_TRUE(sim.ready());
    start_broker();
    make_package(pkgtest::pattern(2000, 4));
    auto agent = run({"-u", url_, "-k", path("agent"), "-c", path("cache"), "-C", path("config.xml"), "-v", "-v"},
                     "agent");
    ASSERT_TRUE(eventually([&] { return query("ecu1", "ecu1-fw").first == 0; }, 120s)) << agent->output();
    Program dm({UADRIVE_BIN, "--cert", path("dm/cert.pem"), "--key", path("dm/private.pem"), "--ca", path("ca/ca.pem"),
                "--url", url_, "--timeout", "30", "ready-update", "ecu1", "ecu1-fw", "2.0", path("ecu1-fw.zip")},
               path("ready.out"), true);
    // SIGINT is sent only after the agent has logged ResponsePending, so it arrives while the
    // install is held by the ECU.
    ASSERT_TRUE(eventually([&] { return agent->output().find("ResponsePending") != std::string::npos; }, 120s))
        << agent->output();
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait(120s), 0) << agent->output();
    // The DM client is still waiting when the agent stops. It must exit with 0 after printing
    // INSTALL_FAILED and the reason.
    EXPECT_EQ(dm.wait(120s), 0);
    std::string out = dm.output();
    for (const char *text : {R"("status":"INSTALL_IN_PROGRESS")", R"("status":"INSTALL_FAILED")",
                             "The agent is stopping: the ECU's response-pending answers are no longer waited for"})
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
}

}  // namespace
