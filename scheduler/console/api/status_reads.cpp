// The service's status reads: the liveness answer and json_service, the
// computer, the service process and the engine as they are now.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "engine/foundation/system/host_facts.h"
#include "engine/foundation/time/clock.h"
#include "engine/foundation/time/dates.h"
#include "platform/host/identity.h"
#include "platform/process/processes.h"
#include "scheduler/console/api/api_handlers.h"
#include "scheduler/console/common/json_reply.h"
#include "scheduler/console/api/json_tree.h"
#include "scheduler/engine_control/engine_process.h"
#include "scheduler/service/service_helpers.h"
#include "scheduler/service/service_instance.h"
#include "scheduler/service/service_main.h"
#include "scheduler/support/json_text.h"

// The previous CPU sample of the service process itself.
struct vorn::service::ServiceState::OwnCpu {
  std::mutex lock;
  uint64_t systemTicks = 0;
  uint64_t ownTicks = 0;
};

namespace vorn::console {

namespace {

// When this process started serving, for "Service.Started": a fact of the process, not of its state.
const std::time_t g_started = std::time(nullptr);

// A share above 100 percent (after a long pause between two samples) is
// no measurement: 0.
uint64_t boundedPercent(uint64_t percent) { return percent > 100 ? 0 : percent; }

uint64_t ownCpuPercent(service::ServiceState& service, uint64_t ownTicks) {
  const uint64_t system = platform::systemCpuTicks();
  service::ServiceState::OwnCpu& sample = service.ownCpu.get();
  std::lock_guard<std::mutex> held(sample.lock);
  const uint64_t systemDelta = system - sample.systemTicks;
  const uint64_t ownDelta = ownTicks - sample.ownTicks;
  sample.systemTicks = system;
  sample.ownTicks = ownTicks;
  return systemDelta == 0 ? 0 : static_cast<uint64_t>(static_cast<double>(ownDelta) * 100.0 / static_cast<double>(systemDelta));
}

void addMoment(cJSON* parent, const char* name, const std::string& day, const std::string& time) {
  cJSON* moment = cJSON_AddObjectToObject(parent, name);
  cJSON_AddStringToObject(moment, "Day", day.c_str());
  cJSON_AddStringToObject(moment, "Time", time.c_str());
}

void addLocalMoment(cJSON* parent, const char* name, std::time_t when) {
  std::tm t{};
  localtime_r(&when, &t);
  char day[16], time[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &t);
  std::strftime(time, sizeof time, "%H:%M:%S", &t);
  addMoment(parent, name, day, time);
}

// "20250105-090703" as "2025-01-05" and "09:07:03" (empty texts when the
// stamp has another form).
void addStampMoment(cJSON* parent, const char* name, const std::string& stamp) {
  if (stamp.size() != 15 || stamp[8] != '-') return addMoment(parent, name, "", "");
  addMoment(parent, name, stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2),
            stamp.substr(9, 2) + ":" + stamp.substr(11, 2) + ":" + stamp.substr(13, 2));
}

void addNumber(cJSON* object, const char* name, uint64_t value) {
  cJSON_AddNumberToObject(object, name, static_cast<double>(value));
}

void addComputer(cJSON* root, const vorn::Clock& clock) {
  cJSON* computer = cJSON_AddObjectToObject(root, "Computer");
  addLocalMoment(computer, "Now", clockNowPosix(clock));
  cJSON_AddStringToObject(computer, "Name", service::getDomainComputerText().c_str());
  uint32_t major = 0;
  int minor = 0, workstation = 0, bits = 0;
  std::string os, cpu;
  (void)getOSName(major, minor, workstation, os, bits);  // without an answer the texts stay empty and the numbers 0
  cJSON_AddStringToObject(computer, "OS", os.c_str());
  addNumber(computer, "Architecture", static_cast<uint64_t>(bits));
  addStampMoment(computer, "Restarted", formatBootTime());
  getCPUName(cpu);
  cJSON_AddStringToObject(computer, "CPU", cpu.c_str());
  addNumber(computer, "Processors", std::thread::hardware_concurrency());
  uint64_t availPhys = 0, totalPhys = 0, availVirtual = 0, totalVirtual = 0;
  getMemoryStatusMB(availPhys, totalPhys, availVirtual, totalVirtual);
  cJSON* memory = cJSON_AddObjectToObject(computer, "Memory");
  addNumber(memory, "AvailRAM_MB", availPhys);
  addNumber(memory, "TotalRAM_MB", totalPhys);
  addNumber(memory, "AvailMemory_MB", availVirtual);
  addNumber(memory, "TotalMemory_MB", totalVirtual);
}

void addService(cJSON* root, const ConsoleCall& call) {
  cJSON* svc = cJSON_AddObjectToObject(root, "Service");
  addLocalMoment(svc, "Started", g_started);
  cJSON_AddStringToObject(svc, "Brand", call.snapshot.config.baseName.c_str());
  cJSON_AddStringToObject(svc, "Version", service::kServiceVersion);
  const std::string account =
      call.snapshot.config.processAccount.empty() ? platform::userName() : call.snapshot.config.processAccount;
  cJSON_AddStringToObject(svc, "RunningAs", account.c_str());
  addNumber(svc, "Threads", static_cast<uint64_t>(call.service.id.workerCount));
  // Whether the service that runs the backups on schedule runs now: a
  // console started with -w serves the pages without it.
  cJSON_AddStringToObject(svc, "Scheduling", service::serviceInstanceRuns(call.service.id) ? "yes" : "no");
  platform::ProcessStats own;
  const bool measured = platform::readProcessStats(static_cast<int>(getpid()), own);
  addNumber(svc, "Memory_MB", (own.residentKB * 1024) >> 20);
  addNumber(svc, "CPU", measured ? boundedPercent(ownCpuPercent(call.service, own.cpuTicks)) : 0);
  addNumber(svc, "ReadIO_MB", own.readBytes >> 20);
  addNumber(svc, "WriteIO_MB", own.writtenBytes >> 20);
}

// The engine, or during an upgrade its old program; "Running" only for the
// engine itself.
void addEngine(cJSON* root, const SettingsConfig& config) {
  service::EngineFigures figures;
  const bool running = service::isRunningInternal(config.baseName, config.path, figures) != 0;
  if (!running) service::isRunningInternal(config.baseName + ".old", config.path, figures);
  cJSON* engine = cJSON_AddObjectToObject(root, "Engine");
  cJSON_AddStringToObject(engine, "Running", running ? "yes" : "no");
  addNumber(engine, "Memory_MB", figures.workingSet >> 20);
  addNumber(engine, "CPU", boundedPercent(figures.cpuPercent));
  addNumber(engine, "ReadIO_MB", figures.readKB >> 10);
  addNumber(engine, "WriteIO_MB", figures.writeKB >> 10);
}

}  // namespace

bool webserverStatus(ConsoleCall&) { return true; }

bool jsonService(ConsoleCall& call) {
  JsonTree root(cJSON_CreateObject());
  addComputer(root.get(), call.service.clock);
  addService(root.get(), call);
  addEngine(root.get(), call.snapshot.config);
  return replyTree(call, root.get());
}

}  // namespace vorn::console
