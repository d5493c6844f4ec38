// The daemon's archive check (-Z): the archive is checked as the download of package "-name-",
// version "-version-" of the opened tree, whose file is the archive; nothing is written to the tree.
#include "core/log.h"
#include "engine/engine.h"
#include "runtime/session_port.h"
#include "runtime/update_engine.h"

extern "C" int verify_archive_for_tree(nodeagent_tree_t *tree, const char *path) {
    NA_LOG(LOG_INFO, tree, "verifying %s as -name- -version-", path);
    package_context package{};
    package.name = const_cast<char *>("-name-");
    package.info.tree = tree;
    package.info.package = package.name;
    package.info.pkg_ctx = &package;
    download_binary binary{};
    binary.refs = 1;
    binary.flags = DB_CHECK_ONLY;  // the tree is not written
    binary.info = &package.info;
    binary.version = const_cast<char *>("-version-");
    binary.file = const_cast<char *>(path);
    return verify_zip(&binary);
}
