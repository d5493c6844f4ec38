// Opening trees: the exclusive lock between processes, the layout migration of old trees (and its
// resumption), the client features, and the small tree services.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <openssl/evp.h>

#include "crypto/nac_keys.h"
#include "tree_fixture.h"

using namespace treetest;

namespace {
// Renames left before the process stops (-1: never); with stop_after the stop follows the rename.
int renames_left = -1;
bool stop_after = false;
}  // namespace

// Every rename of the migration and of node saves passes here, so a test can stop the process at
// each step and look at what it left.
extern "C" int renameat(int old_dir, const char *old_name, int new_dir, const char *new_name) {
    using rename_fn = int (*)(int, const char *, int, const char *);
    static rename_fn real = reinterpret_cast<rename_fn>(dlsym(RTLD_NEXT, "renameat"));
    if (renames_left == 0 && !stop_after)
        _exit(9);
    int rc = real(old_dir, old_name, new_dir, new_name);
    if (renames_left == 0)
        _exit(9);
    if (renames_left > 0)
        --renames_left;
    return rc;
}

namespace {

const std::string xml_head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// An old-layout node directory with its descriptor (and value).
void old_node(const std::string &root, const std::string &rel, const char *format, const std::string &name,
              const char *value = nullptr) {
    std::string dir = root + "/" + rel;
    std::string cmd = "mkdir -p '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    write(dir + "/desc.xml", xml_head + "<node><acl><none/></acl><format>" + format + "</format><name>" + name +
                                 "</name><type/></node>\n");
    if (value)
        write(dir + "/value", value);
}

// A package whose name needs escaping, with a version split over two levels.
void old_package_tree(const std::string &root) {
    old_node(root, "FUMO", "node", "FUMO");
    old_node(root, "FUMO/my pkg", "node", "my pkg");
    old_node(root, "FUMO/my pkg/Ext", "node", "Ext");
    old_node(root, "FUMO/my pkg/Ext/Versions", "node", "Versions");
    old_node(root, "FUMO/my pkg/Ext/Versions/1.0", "node", "1.0");
    old_node(root, "FUMO/my pkg/Ext/Versions/1.0/2 b", "node", "2 b");
    old_node(root, "FUMO/my pkg/Ext/Versions/1.0/2 b/URL", "chr", "URL", "http://u");
}

struct TreeOpenTest : TreeTest {
    std::string treeforge() const { return std::string(TREEFORGE_PATH); }
};

TEST_F(TreeOpenTest, SecondProcessIsRefusedAndChangesNothing) {
    ASSERT_EQ(nodeagent_node_save_chr(tree, "./DevInfo/DevId", 0, "urn:x", nullptr), 0);
    std::string before = read(file("DevInfo/DevId/value"));
    auto r = testsupport::run_program(treeforge(), {"-t", root, "-W", "DevInfo/DevId", "-T", "chr", "-V", "other"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Can not lock DMTree at " + root + " : another NodeAgent running?"), std::string::npos)
        << r.err;
    EXPECT_EQ(read(file("DevInfo/DevId/value")), before);
    // A second open in this process is refused too.
    EXPECT_EQ(nodeagent_tree_open(root.c_str()), nullptr);
    // Once freed, the other process gets it.
    ASSERT_EQ(nodeagent_tree_free(tree, nullptr), 0);
    tree = nullptr;
    r = testsupport::run_program(treeforge(), {"-t", root, "-W", "DevInfo/DevId", "-T", "chr", "-V", "other"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read(file("DevInfo/DevId/value")), "other");
}

TEST_F(TreeOpenTest, MigrationConsolidatesEscapesAndRecords) {
    ASSERT_EQ(nodeagent_tree_free(tree, nullptr), 0);
    tree = nullptr;
    old_node(root, "FUMO", "node", "FUMO");
    old_node(root, "FUMO/p", "node", "p");
    old_node(root, "FUMO/p/Ext", "node", "Ext");
    old_node(root, "FUMO/p/Ext/Versions", "node", "Versions");
    old_node(root, "FUMO/p/Ext/Versions/1.0", "node", "1.0");
    old_node(root, "FUMO/p/Ext/Versions/1.0/2", "node", "2");
    old_node(root, "FUMO/p/Ext/Versions/1.0/2/URL", "chr", "URL", "http://u");
    old_node(root, "FUMO/p/Ext/Versions/3.0", "node", "3.0");
    old_node(root, "FUMO/p/Ext/Versions/3.0/Diff", "node", "Diff");
    old_node(root, "FUMO/p/Ext/Versions/3.0/Diff/URL", "chr", "URL", "http://d");
    old_node(root, "a b", "chr", "a b", "blank");
    // An interrupted earlier run already moved this one.
    old_node(root, "c+d", "chr", "c d", "moved");
    write(file("c+d/.orvix4055.old"), std::string("c d", 4));

    tree = dm_init(root.c_str(), 1);
    ASSERT_NE(tree, nullptr);
    EXPECT_TRUE(exists(file("FUMO/p/Ext/Versions/1.0%2F2/URL/value")));
    EXPECT_TRUE(exists(file("FUMO/p/Ext/Versions/3.0/Diff/URL/value")));
    nodeagent_node_t *v = nodeagent_node_find(tree, "./FUMO/p/Ext/Versions/1.0%2F2", 0);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->name, "1.0/2");
    nodeagent_node_free(v);
    char *u = nodeagent_node_find_chr(tree, "./FUMO/p/Ext/Versions/1.0%2F2/URL", 0);
    EXPECT_STREQ(u, "http://u");
    free(u);
    EXPECT_TRUE(exists(file("a+b/value")));
    EXPECT_FALSE(exists(file("a b")));
    EXPECT_TRUE(exists(file("c+d/value")));
    EXPECT_FALSE(exists(file("c%2Bd")));
    EXPECT_FALSE(exists(file("c+d/.orvix4055.old")));
    EXPECT_TRUE(exists(file("a+b/.orvix4055.done")));
    EXPECT_EQ(read(file("DADiz/Config/ORVIX-4055/value")), "1");
    EXPECT_EQ(read(file("DADiz/Config/ORVIX-4055/desc.xml")),
              xml_head + "<node><acl><none/></acl><format>bool</format><name>ORVIX-4055</name><type/></node>\n");
    EXPECT_EQ(read(file("DADiz/Config/ClientFeatures/value")),
              "[ \"release-3.1\", \"oma-updates\", \"correlated\", \"campaign\", \"campaign-mode\", \"multi-get\", "
              "\"adj-dl-timeout\", \"escaped-node-path\" ]");
    EXPECT_NE(log.text().find("Renaming FUMO/p/Ext/Versions/1.0/2 to FUMO/p/Ext/Versions/1.0%2F2 to consolidate version paths"),
              std::string::npos)
        << log.text();

    ASSERT_EQ(nodeagent_tree_free(tree, nullptr), 0);
    tree = dm_init(root.c_str(), 1);
    ASSERT_NE(tree, nullptr);
    EXPECT_NE(log.text().find("tree is orvix-4055 compliant"), std::string::npos);
}

// A version consolidated below a package whose name is escaped afterwards: the store must not keep
// answering for the directories that the migration moved away.
TEST_F(TreeOpenTest, MigrationLeavesNoNodeCachedAtAFormerPath) {
    ASSERT_EQ(nodeagent_tree_free(tree, nullptr), 0);
    tree = nullptr;
    old_package_tree(root);

    tree = dm_init(root.c_str(), 1);
    ASSERT_NE(tree, nullptr);
    ASSERT_TRUE(exists(file("FUMO/my+pkg/Ext/Versions/1.0%2F2+b/URL/value")));
    ASSERT_FALSE(exists(file("FUMO/my pkg")));
    nodeagent_node_t *gone = nodeagent_node_find(tree, "./FUMO/my pkg/Ext/Versions/1.0%2F2+b", 0);
    EXPECT_EQ(gone, nullptr);
    nodeagent_node_free(gone);
    nodeagent_node_t *v = nodeagent_node_find(tree, "./FUMO/my+pkg/Ext/Versions/1.0%2F2+b", 0);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->name, "1.0/2 b");
    nodeagent_node_free(v);
}

// The migration stopped before and after each of its renames (and those of the node saves it makes)
// resumes on the next open and ends with the same tree as an uninterrupted run.
TEST_F(TreeOpenTest, MigrationStoppedAtAnyStepResumes) {
    ASSERT_EQ(nodeagent_tree_free(tree, nullptr), 0);
    tree = nullptr;
    auto old_tree = [&] {
        ASSERT_EQ(system(("rm -rf '" + root + "' && mkdir -m 0700 '" + root + "'").c_str()), 0);
        old_package_tree(root);
        old_node(root, "a b", "chr", "a b", "blank");
    };
    for (bool after : {false, true}) {
        for (int n = 0;; ++n) {
            old_tree();
            pid_t pid = fork();
            if (pid == 0) {
                renames_left = n;
                stop_after = after;
                nodeagent_tree_t *t = dm_init(root.c_str(), 1);
                _exit(t ? 0 : 3);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            if (WEXITSTATUS(status) == 0)
                break;  // the run never came to rename n
            ASSERT_EQ(WEXITSTATUS(status), 9);
            SCOPED_TRACE("stopped " + std::string(after ? "after" : "before") + " rename " + std::to_string(n));
            tree = dm_init(root.c_str(), 1);
            ASSERT_NE(tree, nullptr);
            char *u = nodeagent_node_find_chr(tree, "./FUMO/my+pkg/Ext/Versions/1.0%2F2+b/URL", 0);
            EXPECT_STREQ(u, "http://u");
            free(u);
            nodeagent_node_t *v = nodeagent_node_find(tree, "./FUMO/my+pkg/Ext/Versions/1.0%2F2+b", 0);
            EXPECT_NE(v, nullptr);
            EXPECT_STREQ(v ? v->name : nullptr, "1.0/2 b");
            nodeagent_node_free(v);
            char *blank = nodeagent_node_find_chr(tree, "./a+b", 0);
            EXPECT_STREQ(blank, "blank");
            free(blank);
            EXPECT_FALSE(exists(file("FUMO/my pkg")));
            EXPECT_FALSE(exists(file("a b")));
            EXPECT_FALSE(exists(file("FUMO/my+pkg/Ext/Versions/1.0/2 b")));
            EXPECT_FALSE(exists(file("FUMO/my+pkg/Ext/Versions/1.0/2+b")));
            EXPECT_EQ(read(file("DADiz/Config/ORVIX-4055/value")), "1");
            ASSERT_EQ(nodeagent_tree_free(tree, nullptr), 0);
            tree = nullptr;
        }
    }
}

TEST_F(TreeOpenTest, TreeServices) {
    EXPECT_EQ(next_sequence_val(tree), 1);
    EXPECT_EQ(next_sequence_val(tree), 2);
    EXPECT_EQ(save_conn_info(tree, 5), 0);
    EXPECT_EQ(nodeagent_node_find_int_wd(tree, "./DADiz/Connections", 0, 0), 5);
    int changed = -1;
    char *path = temp_node_file_for(tree, "pkg one", "1.0/2", "/File", "img.bin", &changed);
    EXPECT_EQ(std::string(path), root + "/_tmp/img.bin");
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(mode_of(root + "/_tmp"), 0700u);
    free(path);
    char *saved = nodeagent_node_find_chr(tree, "./FUMO/pkg+one/Ext/Versions/1.0%2F2/File", 0);
    EXPECT_STREQ(saved, (root + "/_tmp/img.bin").c_str());
    free(saved);

    EXPECT_EQ(get_my_device_id(tree), nullptr);
    tree_flag_set(tree, TREE_DOWNLOAD_WAITING_CONNECTION);
    EXPECT_TRUE(tree_flag_test(tree, TREE_DOWNLOAD_WAITING_CONNECTION));
    EXPECT_TRUE(tree_flag_test_and_clear(tree, TREE_DOWNLOAD_WAITING_CONNECTION));
    EXPECT_FALSE(tree_flag_test(tree, TREE_DOWNLOAD_WAITING_CONNECTION));
}

}  // namespace

namespace {

char *engine_pass(void *context) { return f_strdup(static_cast<const char *>(context)); }

// Engine ids "dynamic:<path>": only a module inside the engine directory is loaded, and the file that
// was checked is the one loaded, also when the id names it relative to the working directory.
TEST_F(TreeOpenTest, DynamicEnginesComeOnlyFromTheEngineDirectory) {
    std::string engines = root + "/engines";
    ASSERT_EQ(mkdir(engines.c_str(), 0700), 0);
    std::string module = read(TESTENGINE_PATH);
    write(engines + "/testengine.so", module, 0700);
    write(root + "/outside.so", module, 0700);
    ASSERT_EQ(symlink((root + "/outside.so").c_str(), (engines + "/link.so").c_str()), 0);
    engine_directory = engines.c_str();
    char pw[] = "pw";
    key_password_source_t pass{pw, engine_pass};

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(engines.c_str()), 0);
    EVP_PKEY *key = load_key_from_engine(tree, "dynamic:testengine.so", "k1", &pass);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_NE(key, nullptr) << log.text();
    EVP_PKEY_free(key);

    for (const std::string &id : {"dynamic:" + root + "/outside.so", "dynamic:" + engines + "/link.so",
                                  "dynamic:" + engines + "/../outside.so"}) {
        EXPECT_EQ(load_key_from_engine(tree, id.c_str(), "k1", &pass), nullptr) << id;
        EXPECT_NE(log.text().find("Engine " + id + " lies outside the engine directory"), std::string::npos) << id;
    }
    engine_directory = nullptr;
    std::string inside = "dynamic:" + engines + "/testengine.so";
    EXPECT_EQ(load_key_from_engine(tree, inside.c_str(), "k1", &pass), nullptr);
}

}  // namespace
