#include "workspace.h"

#include <string>
#include <utility>

namespace bench {
namespace {

Workspace& Current() {
    static Workspace workspace;
    return workspace;
}

}  // namespace

const Workspace& GetWorkspace() {
    return Current();
}

void SetWorkspace(Workspace workspace) {
    Current() = std::move(workspace);
}

ScratchDir::ScratchDir(const std::string& name) {
    static int runs = 0;
    m_Path = GetWorkspace().dataDir / (name + "-" + std::to_string(++runs));
    std::filesystem::remove_all(m_Path);
    std::filesystem::create_directories(m_Path);
}

ScratchDir::~ScratchDir() {
    std::filesystem::remove_all(m_Path);
}

}  // namespace bench
