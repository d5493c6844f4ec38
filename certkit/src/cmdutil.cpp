// Commands, checksums and the unit's identity.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "certkit_files.h"
#include "ck_internal.h"

// Starts external programs, hashes files, buffers and directory trees, and derives a per-unit key.
// spawn_wait and run_pipeline start programs with posix_spawn and wait for them without a shell.
// exec_cmd goes through /bin/sh, and exec_cmd2 captures output through popen. Digests come from
// OpenSSL's EVP interface and are turned into hex by convert_byte_to_char. get_encryption_key
// chains get_mac and digest_hex, so its result depends only on an interface's hardware address and
// the label.
extern char **environ;

using namespace certkit;

namespace {

// Hash of data with the named digest as lower-case hex; empty on failure.
std::string digest_hex(const EVP_MD *md, const void *data, size_t len) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outlen = 0;
    if (!EVP_Digest(data, len, out, &outlen, md, nullptr))
        return {};
    // Two hex characters per digest byte plus a terminator; only the 2*outlen characters written
    // are kept, which is 32 for MD5 and 64 for SHA-256.
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    convert_byte_to_char(out, outlen, hex, sizeof hex);
    return std::string(hex, 2 * outlen);
}

// Runs the commands as a pipeline (no shell), collecting at most cap bytes of the last one's output.
// env_extra entries are added to the environment of every stage. The exit status of the last stage.
int run_pipeline(const std::vector<std::vector<std::string>> &cmds, const std::vector<std::string> &env_extra,
                 std::string &output, size_t cap) {
    // Each child gets a copy of this process's environ with env_extra appended. envp points into
    // envs, so envs must outlive the spawns.
    std::vector<std::string> envs;
    for (char **e = environ; e && *e; ++e)
        envs.emplace_back(*e);
    for (const auto &x : env_extra)
        envs.push_back(x);
    std::vector<char *> envp;
    for (auto &e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<pid_t> pids;
    // The first stage reads /dev/null. After each stage, in_fd becomes the read end of that
    // stage's pipe, so every stage's stdout feeds the next stage's stdin.
    int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out_pipe[2] = {-1, -1};
    bool ok = in_fd >= 0;
    for (size_t i = 0; ok && i < cmds.size(); ++i) {
        if (pipe2(out_pipe, O_CLOEXEC) != 0) {
            ok = false;
            break;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
        posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
        std::vector<std::string> args = cmds[i];
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid;
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0)
            pids.push_back(pid);
        else
            ok = false;
        posix_spawn_file_actions_destroy(&fa);
        // The parent closes its copy of the write end so the reader sees end of file once the
        // stage exits. O_CLOEXEC keeps all but the dup2'd descriptors out of the children.
        close(in_fd);
        close(out_pipe[1]);
        in_fd = out_pipe[0];
    }
    if (ok) {
        char buf[256];
        ssize_t n;
        // Reading goes on after cap is reached and discards the rest, so the last stage never
        // blocks on a full pipe. For example, with cap 63 and 100 bytes of output, the first 63
        // are kept.
        while ((n = read(in_fd, buf, sizeof buf)) != 0) {
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            size_t room = cap > output.size() ? cap - output.size() : 0;
            output.append(buf, std::min(room, static_cast<size_t>(n)));
        }
    }
    if (in_fd >= 0)
        close(in_fd);
    int status = -1;
    // pids are in stage order, so status ends as the wait status of the last stage. If any stage
    // failed to start, -1 is returned instead, though the stages that did start are still reaped.
    for (pid_t pid : pids) {
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        status = st;
    }
    return ok ? status : -1;
}

// Runs argv without a shell, standard input from /dev/null (and the output too when quiet), and waits.
// The wait status, or -1 when it could not be started.
int spawn_wait(const char *const argv[], bool quiet) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (quiet) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid;
    // argv[0] is used as a path as given, with no PATH search.
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int st = 0;
    // Waits cut short by signals are retried. The raw wait status is returned, so 0 means the
    // child exited normally with status 0.
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return st;
}

}  // namespace

extern "C" {

// Runs a command with its output discarded and returns the raw wait status. Returns -1 for a null
// or empty argv or a failed start.
int certkit_run(const char *const argv[]) {
    if (!argv || !argv[0])
        return -1;
    return spawn_wait(argv, true);
}

// The whole command line goes to /bin/sh -c, so shell syntax in it is interpreted. Output goes to
// this process's stdout and stderr.
int exec_cmd(const char *cmdline) {
    if (!cmdline)
        return -1;
    const char *argv[] = {"/bin/sh", "-c", cmdline, nullptr};
    int st = spawn_wait(argv, false);
    if (st > 0)
        CK_INFO("Executing command: %s error: %s \n", cmdline, strerror(errno));
    return st;
}

// buf's capacity is *len on entry, and the number of bytes filled is *len on return. The function
// returns pclose's wait status.
int exec_cmd2(const char *cmdline, char *buf, size_t *len) {
    if (!cmdline || !buf || !len)
        return -1;
    FILE *p = popen(cmdline, "re");
    if (!p) {
        CK_INFO("Failed to run the command %s", cmdline);
        return -1;
    }
    size_t cap = *len, stored = 0;
    char line[128];
    while (fgets(line, sizeof line, p)) {
        size_t n = strlen(line);
        // A line is kept only whole, and only while stored stays below cap. With cap 10, lines of
        // 4 and 6 bytes keep just the first, since 4+6 reaches 10. Lines longer than 127 bytes
        // arrive as several pieces.
        if (stored + n >= cap)
            break;
        memcpy(buf + stored, line, n);
        stored += n;
    }
    // Drain the rest so that the command is not killed by a broken pipe.
    while (fgets(line, sizeof line, p)) {
    }
    *len = stored;
    return pclose(p);
}

int is_cmd_runnable(const char *name) {
    if (!name || !*name)
        return 0;
    // A name containing a slash is only checked for existence (F_OK), not for execute permission.
    if (strchr(name, '/'))
        return access(name, F_OK) == 0 ? 1 : 0;
    const char *path = getenv("PATH");
    if (!path)
        return 0;
    std::string all(path);
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos)
            end = all.size();
        // An empty PATH entry yields "/" followed by the name.
        std::string cand = all.substr(start, end - start) + "/" + name;
        if (access(cand.c_str(), F_OK) == 0)
            return 1;
        start = end + 1;
    }
    return 0;
}

// Streams the file through MD5 in 512-byte blocks and writes the 16 raw digest bytes to out.
// Returns 0 on success and -1 on failure.
int cal_md5sum(const char *path, unsigned char out[16]) {
    if (!path || !out)
        return -1;
    file_ptr f(fopen(path, "rb"));
    if (!f) {
        CK_INFO("Failed to open file %s, error: %s", path, strerror(errno));
        return -1;
    }
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    if (!ctx || !EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr))
        return -1;
    unsigned char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0)
        if (!EVP_DigestUpdate(ctx.get(), buf, n))
            return -1;
    unsigned int olen = 0;
    return EVP_DigestFinal_ex(ctx.get(), out, &olen) ? 0 : -1;
}

// Returns the MD5 hex text as a malloc'ed string and stores the same pointer in *out, so it must
// be freed only once. Null data is accepted only with len 0, which hashes empty input.
char *cal_md5sum_memory(const void *data, size_t len, char **out) {
    if (!data && len)
        return nullptr;
    std::string hex = digest_hex(EVP_md5(), data ? data : "", len);
    char *p = hex.empty() ? nullptr : dup_cstr(hex);
    if (out)
        *out = p;
    return p;
}

// Fingerprints a directory tree. The md5sum lines of all regular files are sorted under LC_ALL=C
// for a locale-independent byte order, and that list is hashed again. md5sum prints 32 hex
// characters first, so 63 bytes of output are enough.
int calc_md5_checksum_folder(const char *dir, unsigned char out[16]) {
    if (!dir || !out)
        return -1;
    if (!is_cmd_runnable("/usr/bin/find") || !is_cmd_runnable("/usr/bin/md5sum") || !is_cmd_runnable("/usr/bin/sort"))
        return -1;
    std::string start = std::string(dir) + "/";
    std::string text;
    int st = run_pipeline({{"/usr/bin/find", start, "-type", "f", "-exec", "/usr/bin/md5sum", "{}", "+"},
                           {"/usr/bin/sort"},
                           {"/usr/bin/md5sum"}},
                          {"LC_ALL=C"}, text, 63);
    if (st != 0 || text.size() < 32)
        return -1;
    // Each hex pair becomes one byte; for example, "3f" at the start of text becomes out[0] =
    // 0x3f.
    for (int i = 0; i < 16; ++i) {
        unsigned v;
        if (sscanf(text.c_str() + 2 * i, "%2x", &v) != 1)
            return -1;
        out[i] = static_cast<unsigned char>(v);
    }
    return 0;
}

// Returns the hardware address, as a malloc'ed string of 12 hex characters, of the first
// SIOCGIFCONF interface that is not loopback and matches ifname (any name when ifname is null).
// Returns nullptr when no interface qualifies.
char *get_mac(const char *ifname) {
    char *result = nullptr;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
        struct ifreq reqs[32];
        struct ifconf ifc;
        memset(reqs, 0, sizeof reqs);
        ifc.ifc_len = sizeof reqs;
        ifc.ifc_req = reqs;
        if (ioctl(s, SIOCGIFCONF, &ifc) == 0) {
            int count = ifc.ifc_len / static_cast<int>(sizeof(struct ifreq));
            for (int i = 0; i < count && !result; ++i) {
                struct ifreq r;
                memset(&r, 0, sizeof r);
                // The queries use a fresh ifreq, so the flags and address results do not overwrite
                // the listed entries.
                memcpy(r.ifr_name, reqs[i].ifr_name, IFNAMSIZ);
                r.ifr_name[IFNAMSIZ - 1] = '\0';
                if (ioctl(s, SIOCGIFFLAGS, &r) != 0 || (r.ifr_flags & IFF_LOOPBACK))
                    continue;
                if (ioctl(s, SIOCGIFHWADDR, &r) != 0)
                    continue;
                if (ifname && strcmp(ifname, r.ifr_name) != 0)
                    continue;
                char hex[13];
                convert_byte_to_char(reinterpret_cast<const unsigned char *>(r.ifr_hwaddr.sa_data), 6, hex,
                                     sizeof hex);
                result = strdup(hex);
            }
        }
        close(s);
    }
    CK_INFO("MAC Address of the %s is %s", ifname ? ifname : "null", result ? result : "null");
    return result;
}

// The key is the 64-character SHA-256 hex of "<mac>/<label>", so the same unit and label always
// give the same key. The intermediate text and hex are wiped before returning.
char *get_encryption_key(const char *label) {
    if (!label)
        return nullptr;
    cstr_ptr mac(get_mac(nullptr));
    if (!mac) {
        CK_INFO("Unable to get unique ID");
        return nullptr;
    }
    std::string text = std::string(mac.get()) + "/" + label;
    std::string hex = digest_hex(EVP_sha256(), text.data(), text.size());
    OPENSSL_cleanse(text.data(), text.size());
    if (hex.size() != 64) {
        CK_INFO("Unable to generate password");
        return nullptr;
    }
    char *out = dup_cstr(hex);
    OPENSSL_cleanse(hex.data(), hex.size());
    return out;
}

}  // extern "C"
