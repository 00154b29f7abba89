// The serial-port edge on libserialport.
#include <libserialport.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include "absl/strings/str_cat.h"
#include "core/epd/epd.h"

namespace mirvex {
namespace {

// Call it right after the failing library call, on the same thread, since it reads the system's
// last error. The status copies the text before the library's buffer is freed.
absl::Status spError() {
  char* text = sp_last_error_message();
  absl::Status s = absl::UnavailableError(text != nullptr ? text : "serial port error");
  sp_free_error_message(text);
  return s;
}

// For results where success is exactly SP_OK. A positive byte count would fall through to the
// out-of-memory error, so write() passes on only negative ones.
absl::Status check(sp_return r) {
  if (r == SP_OK) return absl::OkStatus();
  if (r == SP_ERR_FAIL) return spError();
  if (r == SP_ERR_ARG) return absl::InvalidArgumentError("invalid serial port argument");
  if (r == SP_ERR_SUPP) return absl::UnimplementedError("not supported by the serial port");
  return absl::ResourceExhaustedError("serial port: out of memory");
}

class LibSerialConnection : public SerialConnection {
 public:
  // Takes over a port that is already open; the destructor closes and frees it.
  explicit LibSerialConnection(sp_port* port) : port_(port) {}
  ~LibSerialConnection() override {
    sp_close(port_);
    sp_free_port(port_);
  }
  absl::StatusOr<size_t> write(std::string_view data) override {
    // A timeout of 0 means waiting without limit until all bytes are accepted.
    const sp_return r = sp_blocking_write(port_, data.data(), data.size(), 0);
    if (r < 0) return check(r);
    // Waits until the output buffer has been transmitted, so success means more than bytes queued.
    if (absl::Status s = check(sp_drain(port_)); !s.ok()) return s;
    return size_t(r);
  }

 private:
  sp_port* port_;
};

absl::StatusOr<std::vector<SerialPortInfo>> listPorts() {
  sp_port** ports = nullptr;
  if (absl::Status s = check(sp_list_ports(&ports)); !s.ok()) return s;
  std::vector<SerialPortInfo> out;
  // The library ends the array with a null pointer.
  for (sp_port** p = ports; *p != nullptr; ++p) {
    SerialPortInfo info;
    info.name = sp_get_port_name(*p);
    info.usb = sp_get_port_transport(*p) == SP_TRANSPORT_USB;
    if (info.usb) {
      sp_get_port_usb_vid_pid(*p, &info.vendor, &info.product);
      const char* serial = sp_get_port_usb_serial(*p);
      // Stays empty for a device without a serial number; a std::string cannot be made from null.
      if (serial != nullptr) info.serial = serial;
    }
    out.push_back(std::move(info));
  }
  // Frees the ports with their strings, which have been copied into `out` by now.
  sp_free_port_list(ports);
  return out;
}

absl::StatusOr<std::unique_ptr<SerialConnection>> openPort(const std::string& name, int baud) {
  sp_port* port = nullptr;
  if (absl::Status s = check(sp_get_port_by_name(name.c_str(), &port)); !s.ok()) return s;
  if (absl::Status s = check(sp_open(port, SP_MODE_READ_WRITE)); !s.ok()) {
    // Not open and not yet owned by a connection, so it is freed by hand.
    sp_free_port(port);
    return s;
  }
  auto conn = std::make_unique<LibSerialConnection>(port);  // closes on every path below
  int fd = -1;
  if (absl::Status s = check(sp_get_port_handle(port, &fd)); !s.ok()) return s;
  // Exclusive: a second opener in any process fails while this one holds the port.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
    // LOCK_NB reports a held lock here at once instead of waiting for its release.
    return absl::UnavailableError(absl::StrCat("serial port busy: ", name));
  }
  // All seven calls run, in this order, before the loop looks at the first result.
  for (sp_return r :
       {sp_set_baudrate(port, baud), sp_set_bits(port, 8), sp_set_parity(port, SP_PARITY_NONE),
        sp_set_stopbits(port, 1), sp_set_flowcontrol(port, SP_FLOWCONTROL_NONE),
        sp_set_dtr(port, SP_DTR_ON), sp_set_rts(port, SP_RTS_ON)}) {
    if (absl::Status s = check(r); !s.ok()) return s;
  }
  return std::unique_ptr<SerialConnection>(std::move(conn));
}

}  // namespace

SerialBackend libserialportBackend() { return SerialBackend{listPorts, openPort}; }

}  // namespace mirvex
