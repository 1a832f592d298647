/*
 * Derives the service's names, value-store keys and file paths from the program's path, and the
 * web server's worker count from the number of processors.
 */
#include "scheduler/service/service_identity.h"

#include <algorithm>

#include "platform/fs/files.h"

namespace vorn::service {

std::string serviceNameOf(const std::string& modulePath) {
  const size_t slash = modulePath.rfind('/');
  std::string name = slash == std::string::npos ? modulePath : modulePath.substr(slash + 1);
  // The size test keeps a bare ".exe" whole; "a.exe" becomes "a", while "vorn.conf" keeps its
  // longer extension.
  if (name.size() > 4 && name[name.size() - 4] == '.') name.resize(name.size() - 4);
  return name;
}

std::string productNameOf(const std::string& serviceName) {
  const size_t cut = serviceName.rfind('_');
  return cut == std::string::npos ? serviceName : serviceName.substr(0, cut);
}

void splitModulePath(ServiceIdentity& id, const std::string& modulePath, const std::string& folder) {
  id.modulePath = modulePath;
  id.installFolder = folder;
  while (id.installFolder.size() > 1 && id.installFolder.back() == '/') id.installFolder.pop_back();
  // The order matters: the names come first, then the keys and files made from them.
  id.serviceName = serviceNameOf(modulePath);
  id.productName = productNameOf(id.serviceName);
  id.serviceKey = "SYSTEM\\CurrentControlSet\\Services\\" + id.serviceName;
  id.parametersKey = id.serviceKey + "\\Reserved";
  id.softwareKey = "SOFTWARE\\" + id.serviceName;
  id.logFile = platform::joinPath(id.installFolder, id.serviceName + ".log");
  id.certificateFile = platform::joinPath(id.installFolder, id.productName + ".PEM");
  id.wwwFolder = platform::joinPath(id.installFolder, "WWW");
}

int webServerWorkerCount(unsigned processors) {
  // One processor gives 5, raised to 6; 8 give 12; 507 reach the cap of 511.
  return std::clamp(static_cast<int>(processors) + 4, 6, 511);
}

}  // namespace vorn::service
