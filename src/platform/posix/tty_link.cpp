#include "tty_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace plat::tty {
namespace {

// A name of a node right under the device root: no folder, no "." or "..".
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// ---- Open devices ----------------------------------------------------------------------------

constexpr std::size_t kMaxOpen = 16;

struct OpenDevice {
  int fd = -1;
  uint32_t generation = 0;
  bool vanished = false;
  FT_DWORD readTimeoutMs = 0;  // 0: no limit, as the library's default
  FT_DWORD writeTimeoutMs = 0;
  Port port;
  // The platform that listed it, for its settings; kept while the device is open, even when the
  // link is pointed elsewhere meanwhile.
  std::shared_ptr<const PortSystem> ports;
};

// One place for an open device. Its lock guards `device` and is held through a call on it,
// blocking reads and writes included, so that calls on other devices (other threads' sessions)
// go on meanwhile. `taken` belongs to the backend's lock: a slot is given out under that lock
// and handed back under it after the device was released.
struct Slot {
  std::mutex lock;
  OpenDevice device;
  bool taken = false;
  // Also the backend's, for the device list to name the handle without waiting on a call that
  // holds the slot's lock: the open's node and handle while taken.
  std::string node;
  FT_HANDLE handle = nullptr;
};

// A platform without ports: what the link serves before it is set up.
class NoPorts final : public PortSystem {
 public:
  std::vector<Port> ListPorts() const override { return {}; }
  FT_STATUS SetLatencyTimer(const Port& /*port*/, uint8_t /*timerMs*/) const override {
    return kFtNotSupported;
  }
  FT_STATUS GetLatencyTimer(const Port& /*port*/, uint8_t* /*timerMs*/) const override {
    return kFtNotSupported;
  }
  PortHolder OtherHolder(dev_t /*device*/) const override { return {}; }
  std::string PermissionFix() const override { return {}; }
};

// Why the last open on this thread failed; each session of the program runs on a thread of its
// own and asks about its own open.
thread_local OpenProblem lastOpenProblem;

FT_STATUS Busy(const PortHolder& holder) {
  lastOpenProblem = {
      OpenProblem::Kind::kBusy,
      "busy: held by " +
          (holder.program.empty() ? std::string("another program") : holder.program) + " (pid " +
          std::to_string(holder.pid) + ")"};
  return kFtDeviceNotOpened;
}

FT_STATUS Busy(const char* why) {
  lastOpenProblem = {OpenProblem::Kind::kBusy, std::string("busy: ") + why};
  return kFtDeviceNotOpened;
}

FT_STATUS NoPermission(const std::string& path, const PortSystem& ports) {
  const std::string fix = ports.PermissionFix();
  lastOpenProblem = {OpenProblem::Kind::kPermission,
                     "permission denied on " + path + (fix.empty() ? "" : ": " + fix)};
  return kFtDeviceNotOpened;
}

// The backend's lock guards the ports, the root, the slots' `taken` and the generation counter.
// Lock order: the backend's lock, then a slot's; never the other way round.
struct Backend {
  std::shared_ptr<const PortSystem> ports = std::make_shared<NoPorts>();
  std::string devRoot = "/dev";
  std::vector<Port> infoList;  // the last FT_CreateDeviceInfoList's ports
  std::array<Slot, kMaxOpen> slots{};
  uint32_t generations = 0;
};

std::mutex& Lock() {
  static std::mutex mutex;
  return mutex;
}

Backend& State() {
  static Backend backend;
  return backend;
}

// A handle names a slot and the open that filled it, so a closed handle never finds a device.
FT_HANDLE MakeHandle(std::size_t slot, uint32_t generation) {
  const uintptr_t value = (uintptr_t{generation} << 8) | (slot + 1);
  // The handle is a token and never dereferenced.
  return reinterpret_cast<FT_HANDLE>(value);  // NOLINT(performance-no-int-to-ptr)
}

// The slot a handle names (whether or not it is still open), or none.
Slot* SlotOf(FT_HANDLE handle) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  const std::size_t slot = (value & 0xFFu);
  if (slot == 0 || slot > kMaxOpen) return nullptr;
  return &State().slots[slot - 1];
}

// The device a handle names, with its slot's lock held for as long as this lives; empty when
// the handle is not open.
class Locked {
 public:
  explicit Locked(FT_HANDLE handle) : slot_(SlotOf(handle)) {
    if (slot_ == nullptr) return;
    guard_ = std::unique_lock<std::mutex>(slot_->lock);
    const OpenDevice& d = slot_->device;
    if (d.fd < 0 || (reinterpret_cast<uintptr_t>(handle) >> 8) != d.generation) slot_ = nullptr;
  }
  OpenDevice* get() const { return slot_ == nullptr ? nullptr : &slot_->device; }
  Slot* slot() const { return slot_; }

 private:
  Slot* slot_;
  std::unique_lock<std::mutex> guard_;
};

void Release(OpenDevice& device) {
  if (device.fd >= 0) {
    flock(device.fd, LOCK_UN);
    ioctl(device.fd, TIOCNXCL);
    close(device.fd);
  }
  device = OpenDevice{};
}

// A failed call on the node: the device is gone (unplugged, hung up) or the call failed.
FT_STATUS StatusFor(OpenDevice& device, int error) {
  if (error == EIO || error == ENODEV || error == ENXIO || error == EPIPE) device.vanished = true;
  return kFtIoError;
}

int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Milliseconds left before the deadline for poll(); -1 waits without limit.
int PollWait(int64_t deadline) {
  if (deadline < 0) return -1;
  return static_cast<int>(std::clamp<int64_t>(deadline - NowMs(), 0, 60000));
}

// The line as the library leaves a freshly opened chip: raw bytes, 9600 baud, 8 data bits, no
// parity, 1 stop bit, no flow control.
bool SetLine(int fd) {
  termios line{};
  if (tcgetattr(fd, &line) != 0) return false;
  cfmakeraw(&line);
  line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  line.c_cflag |= CS8 | CLOCAL | CREAD;
  line.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  line.c_cc[VMIN] = 1;
  line.c_cc[VTIME] = 0;
  cfsetispeed(&line, B9600);
  cfsetospeed(&line, B9600);
  return tcsetattr(fd, TCSANOW, &line) == 0;
}

// Under the backend's lock.
FT_STATUS OpenPort(const Port& port, FT_HANDLE* handle) {
  Backend& backend = State();
  const auto slot =
      static_cast<std::size_t>(std::find_if(backend.slots.begin(), backend.slots.end(),
                                            [](const Slot& s) { return !s.taken; }) -
                               backend.slots.begin());
  if (slot == kMaxOpen) return kFtInsufficientResources;
  if (!IsPlainName(port.node)) return kFtDeviceNotFound;
  const std::string path = backend.devRoot + "/" + port.node;
  const PortSystem& ports = *backend.ports;
  // Another program that has the port open keeps it: nothing of ours touches it, not even an
  // open (which raises DTR and RTS again, whatever that program set them to).
  struct stat node {};
  if (stat(path.c_str(), &node) != 0) {
    return errno == EACCES ? NoPermission(path, ports) : kFtDeviceNotFound;
  }
  if (S_ISCHR(node.st_mode)) {
    if (const PortHolder holder = ports.OtherHolder(node.st_rdev); holder.pid != 0) {
      return Busy(holder);
    }
  }
  // Non-blocking: the open must not wait for a carrier, and every wait below is a poll with a
  // deadline.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Held exclusively by another program, or no right to it: there, but not openable.
    if (errno == EBUSY) return Busy("held exclusively by another program");
    if (errno == EACCES || errno == EPERM) return NoPermission(path, ports);
    return kFtDeviceNotFound;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode) || isatty(fd) == 0) {
    close(fd);
    return kFtDeviceNotFound;
  }
  // The lock keeps every other program that asks for it off the port, root included; TIOCEXCL
  // keeps other users' plain opens off it as well.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return Busy("locked by another program, or by another session of this one");
  }
  // Once more, now that the port is ours: a program that opened it in the meantime keeps it.
  if (const PortHolder holder = ports.OtherHolder(info.st_rdev); holder.pid != 0) {
    flock(fd, LOCK_UN);
    close(fd);
    return Busy(holder);
  }
  if (ioctl(fd, TIOCEXCL) != 0 || !SetLine(fd) || tcflush(fd, TCIOFLUSH) != 0) {
    const int error = errno;
    flock(fd, LOCK_UN);
    close(fd);
    return error == EIO || error == ENODEV ? kFtDeviceNotFound : kFtDeviceNotOpened;
  }
  uint32_t generation = (++backend.generations) & 0xFFFFFFu;
  if (generation == 0) generation = ++backend.generations & 0xFFFFFFu;
  Slot& s = backend.slots[slot];
  s.taken = true;
  const std::lock_guard<std::mutex> guard(s.lock);
  s.device = OpenDevice{};
  s.device.fd = fd;
  s.device.generation = generation;
  s.device.port = port;
  s.device.ports = backend.ports;
  *handle = MakeHandle(slot, generation);
  s.node = port.node;
  s.handle = *handle;
  return kFtOk;
}

// Releases every open device; under the backend's lock.
void ReleaseAll() {
  for (Slot& s : State().slots) {
    const std::lock_guard<std::mutex> guard(s.lock);
    Release(s.device);
    s.taken = false;
  }
}

std::size_t CopyName(const std::string& name, char* out, std::size_t room) {
  const std::size_t n = std::min(name.size(), room - 1);
  std::memcpy(out, name.data(), n);
  out[n] = '\0';
  return n;
}

// The chip type as the library reports it, from the high byte of the USB device's release
// number: AM, BM, 2232C, 232R, 2232H, 4232H, 232H, X series; 3 for one not known.
FT_DEVICE_SLOT ChipType(uint16_t release) {
  static constexpr std::array<std::pair<uint16_t, FT_DEVICE_SLOT>, 8> kTypes = {{{0x0200, 1},
                                                                                 {0x0400, 0},
                                                                                 {0x0500, 4},
                                                                                 {0x0600, 5},
                                                                                 {0x0700, 6},
                                                                                 {0x0800, 7},
                                                                                 {0x0900, 8},
                                                                                 {0x1000, 9}}};
  for (const auto& [high, type] : kTypes) {
    if ((release & 0xFF00u) == high) return type;
  }
  return 3;
}

// The handle this process holds for the port, or nullptr; under the backend's lock.
FT_HANDLE OpenHandleOf(const Port& port) {
  for (const Slot& s : State().slots) {
    if (s.taken && s.node == port.node) return s.handle;
  }
  return nullptr;
}

// ---- The D2XX functions --------------------------------------------------------------------

FT_STATUS ZO_D2XX_CALL ListDevices(void* arg1, void* arg2, FT_DWORD flags) {
  const std::lock_guard<std::mutex> guard(Lock());
  if ((flags & kFtListNumberOnly) != 0) {
    if (arg1 == nullptr) return kFtInvalidParameter;
    *static_cast<FT_DWORD*>(arg1) = static_cast<FT_DWORD>(State().ports->ListPorts().size());
    return kFtOk;
  }
  if ((flags & kFtListByIndex) != 0) {
    const FT_DWORD what = flags & ~kFtListByIndex;
    if (arg2 == nullptr || (what != kFtOpenBySerialNumber && what != kFtOpenByDescription)) {
      return kFtInvalidParameter;
    }
    const auto index = static_cast<std::size_t>(reinterpret_cast<uintptr_t>(arg1));
    const std::vector<Port> ports = State().ports->ListPorts();
    if (index >= ports.size()) return kFtDeviceNotFound;
    const Port& port = ports[index];
    CopyName(what == kFtOpenBySerialNumber ? port.serial : port.description,
             static_cast<char*>(arg2), kFtMaxNameBytes);
    return kFtOk;
  }
  return kFtInvalidParameter;
}

FT_STATUS ZO_D2XX_CALL CreateDeviceInfoList(FT_DWORD* count) {
  const std::lock_guard<std::mutex> guard(Lock());
  if (count == nullptr) return kFtInvalidParameter;
  State().infoList = State().ports->ListPorts();
  *count = static_cast<FT_DWORD>(State().infoList.size());
  return kFtOk;
}

FT_STATUS ZO_D2XX_CALL GetDeviceInfoDetail(FT_DWORD index, FT_DWORD* flags, FT_DWORD* type,
                                           FT_DWORD* id, FT_DWORD* location, void* serial,
                                           void* description, FT_HANDLE* handle) {
  const std::lock_guard<std::mutex> guard(Lock());
  const std::vector<Port>& list = State().infoList;
  if (index >= list.size()) return kFtDeviceNotFound;
  const Port& port = list[index];
  const FT_HANDLE open = OpenHandleOf(port);
  if (flags != nullptr) *flags = open != nullptr ? kFtDeviceFlagOpened : 0;
  if (type != nullptr) *type = static_cast<FT_DWORD>(ChipType(port.release));
  if (id != nullptr) *id = (FT_DWORD{port.vendorId} << 16) | port.productId;
  if (location != nullptr) *location = LocationId(port.location);
  if (serial != nullptr)
    CopyName(port.serial, static_cast<char*>(serial), kFtDeviceInfoSerialBytes);
  if (description != nullptr) {
    CopyName(port.description, static_cast<char*>(description), kFtDeviceInfoDescriptionBytes);
  }
  if (handle != nullptr) *handle = open;
  return kFtOk;
}

FT_STATUS ZO_D2XX_CALL OpenEx(void* arg, FT_DWORD flags, FT_HANDLE* handle) {
  const std::lock_guard<std::mutex> guard(Lock());
  lastOpenProblem = {};
  if (arg == nullptr || handle == nullptr) return kFtInvalidParameter;
  if (flags == kFtOpenByLocation) {
    const std::string name = LocationName(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)));
    if (name.empty()) return kFtDeviceNotFound;
    for (const Port& port : State().ports->ListPorts()) {
      if (port.location == name) return OpenPort(port, handle);
    }
    return kFtDeviceNotFound;
  }
  if (flags != kFtOpenBySerialNumber && flags != kFtOpenByDescription) return kFtInvalidParameter;
  const std::string wanted(static_cast<const char*>(arg),
                           strnlen(static_cast<const char*>(arg), kFtMaxNameBytes));
  for (const Port& port : State().ports->ListPorts()) {
    const std::string& name = flags == kFtOpenBySerialNumber ? port.serial : port.description;
    if (name == wanted) return OpenPort(port, handle);
  }
  return kFtDeviceNotFound;
}

FT_STATUS ZO_D2XX_CALL Open(int deviceNumber, FT_HANDLE* handle) {
  const std::lock_guard<std::mutex> guard(Lock());
  lastOpenProblem = {};
  if (handle == nullptr) return kFtInvalidParameter;
  const std::vector<Port> ports = State().ports->ListPorts();
  if (deviceNumber < 0 || static_cast<std::size_t>(deviceNumber) >= ports.size()) {
    return kFtDeviceNotFound;
  }
  return OpenPort(ports[static_cast<std::size_t>(deviceNumber)], handle);
}

FT_STATUS ZO_D2XX_CALL Close(FT_HANDLE handle) {
  Slot* slot = nullptr;
  {
    const Locked locked(handle);
    if (locked.get() == nullptr) return kFtInvalidHandle;
    Release(*locked.get());
    slot = locked.slot();
  }
  // Released: no call finds it any more; now the slot may be given out again.
  const std::lock_guard<std::mutex> guard(Lock());
  slot->taken = false;
  return kFtOk;
}

FT_STATUS ZO_D2XX_CALL ResetDevice(FT_HANDLE handle) {
  const Locked locked(handle);
  OpenDevice* device = locked.get();
  if (device == nullptr) return kFtInvalidHandle;
  if (device->vanished) return kFtIoError;
  if (tcflush(device->fd, TCIOFLUSH) != 0 || !SetLine(device->fd)) {
    return StatusFor(*device, errno);
  }
  return kFtOk;
}

FT_STATUS ZO_D2XX_CALL Purge(FT_HANDLE handle, FT_DWORD mask) {
  const Locked locked(handle);
  OpenDevice* device = locked.get();
  if (device == nullptr) return kFtInvalidHandle;
  if (device->vanished) return kFtIoError;
  const bool rx = (mask & kFtPurgeRx) != 0;
  const bool tx = (mask & kFtPurgeTx) != 0;
  if (!rx && !tx) return kFtOk;
  if (tcflush(device->fd, rx && tx ? TCIOFLUSH : (rx ? TCIFLUSH : TCOFLUSH)) != 0) {
    return StatusFor(*device, errno);
  }
  return kFtOk;
}

FT_STATUS ZO_D2XX_CALL SetTimeouts(FT_HANDLE handle, FT_DWORD readTimeout, FT_DWORD writeTimeout) {
  const Locked locked(handle);
  OpenDevice* device = locked.get();
  if (device == nullptr) return kFtInvalidHandle;
  if (device->vanished) return kFtIoError;
  device->readTimeoutMs = readTimeout;
  device->writeTimeoutMs = writeTimeout;
  return kFtOk;
}

FT_STATUS ZO_D2XX_CALL Write(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* written) {
  const Locked locked(handle);
  OpenDevice* device = locked.get();
  if (device == nullptr) return kFtInvalidHandle;
  if (written == nullptr || (buffer == nullptr && count > 0)) return kFtInvalidParameter;
  *written = 0;
  if (device->vanished) return kFtIoError;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  const int64_t deadline =
      device->writeTimeoutMs == 0 ? -1 : NowMs() + static_cast<int64_t>(device->writeTimeoutMs);
  FT_DWORD done = 0;
  while (done < count) {
    const ssize_t n = write(device->fd, bytes + done, count - done);
    if (n > 0) {
      done += static_cast<FT_DWORD>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      *written = done;
      return StatusFor(*device, errno);
    }
    pollfd wait{device->fd, POLLOUT, 0};
    const int wait_ms = PollWait(deadline);
    if (deadline >= 0 && wait_ms == 0) break;  // the write timeout ran out
    const int ready = poll(&wait, 1, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && (wait.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      *written = done;
      device->vanished = true;
      return kFtIoError;
    }
  }
  *written = done;
  return kFtOk;
}

FT_STATUS ZO_D2XX_CALL Read(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* read) {
  const Locked locked(handle);
  OpenDevice* device = locked.get();
  if (device == nullptr) return kFtInvalidHandle;
  if (read == nullptr || (buffer == nullptr && count > 0)) return kFtInvalidParameter;
  *read = 0;
  if (device->vanished) return kFtIoError;
  auto* bytes = static_cast<uint8_t*>(buffer);
  const int64_t deadline =
      device->readTimeoutMs == 0 ? -1 : NowMs() + static_cast<int64_t>(device->readTimeoutMs);
  FT_DWORD done = 0;
  while (done < count) {
    // Under the handle's lock by design: a handle's calls run one at a time, as the driver's do,
    // and the port is non-blocking, so a read never waits here.
    // NOLINTNEXTLINE(clang-analyzer-unix.BlockInCriticalSection)
    const ssize_t n = ::read(device->fd, bytes + done, count - done);
    if (n > 0) {
      done += static_cast<FT_DWORD>(n);
      continue;
    }
    if (n == 0) {  // end of file on a tty: it was hung up, the device is gone
      *read = done;
      device->vanished = true;
      return kFtIoError;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      *read = done;
      return StatusFor(*device, errno);
    }
    pollfd wait{device->fd, POLLIN, 0};
    const int wait_ms = PollWait(deadline);
    if (deadline >= 0 && wait_ms == 0) break;  // the read timeout ran out: what came
    const int ready = poll(&wait, 1, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && (wait.revents & POLLIN) == 0 &&
        (wait.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      *read = done;
      device->vanished = true;
      return kFtIoError;
    }
  }
  *read = done;
  return kFtOk;
}

FT_STATUS ZO_D2XX_CALL GetDeviceInfo(FT_HANDLE handle, FT_DEVICE_SLOT* type, FT_DWORD* id,
                                     char* serial, char* description, void* /*reserved*/) {
  const Locked locked(handle);
  OpenDevice* device = locked.get();
  if (device == nullptr) return kFtInvalidHandle;
  if (device->vanished) return kFtIoError;
  if (type != nullptr) *type = ChipType(device->port.release);
  if (id != nullptr) {
    *id = (FT_DWORD{device->port.vendorId} << 16) | device->port.productId;
  }
  if (serial != nullptr) CopyName(device->port.serial, serial, kFtDeviceInfoSerialBytes);
  if (description != nullptr) {
    CopyName(device->port.description, description, kFtDeviceInfoDescriptionBytes);
  }
  return kFtOk;
}

FT_STATUS ZO_D2XX_CALL SetLatencyTimer(FT_HANDLE handle, uint8_t timerMs) {
  const Locked locked(handle);
  OpenDevice* device = locked.get();
  if (device == nullptr) return kFtInvalidHandle;
  if (device->vanished) return kFtIoError;
  if (timerMs == 0) return kFtInvalidParameter;
  return device->ports->SetLatencyTimer(device->port, timerMs);
}

FT_STATUS ZO_D2XX_CALL GetLatencyTimer(FT_HANDLE handle, uint8_t* timerMs) {
  const Locked locked(handle);
  OpenDevice* device = locked.get();
  if (device == nullptr) return kFtInvalidHandle;
  if (timerMs == nullptr) return kFtInvalidParameter;
  if (device->vanished) return kFtIoError;
  return device->ports->GetLatencyTimer(device->port, timerMs);
}

D2xxFunctions MakeFunctions() {
  D2xxFunctions f;
  f.FT_ListDevices = &ListDevices;
  f.FT_OpenEx = &OpenEx;
  f.FT_Open = &Open;
  f.FT_Close = &Close;
  f.FT_ResetDevice = &ResetDevice;
  f.FT_Purge = &Purge;
  f.FT_SetTimeouts = &SetTimeouts;
  f.FT_Write = &Write;
  f.FT_Read = &Read;
  f.FT_GetDeviceInfo = &GetDeviceInfo;
  f.FT_CreateDeviceInfoList = &CreateDeviceInfoList;
  f.FT_GetDeviceInfoDetail = &GetDeviceInfoDetail;
  f.FT_SetLatencyTimer = &SetLatencyTimer;
  f.FT_GetLatencyTimer = &GetLatencyTimer;
  return f;
}

}  // namespace

const D2xxFunctions& SetUpTtyLink(std::shared_ptr<const PortSystem> ports,
                                  const std::string& devRoot) {
  static const D2xxFunctions functions = MakeFunctions();
  const std::lock_guard<std::mutex> guard(Lock());
  Backend& backend = State();
  ReleaseAll();
  backend.ports = ports != nullptr ? std::move(ports) : std::make_shared<NoPorts>();
  backend.devRoot = devRoot;
  return functions;
}

OpenProblem LastOpenProblem() { return lastOpenProblem; }

void CloseAllSerialDriverDevices() {
  const std::lock_guard<std::mutex> guard(Lock());
  ReleaseAll();
}

}  // namespace plat::tty
