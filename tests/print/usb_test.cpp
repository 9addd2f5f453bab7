// USB printers through libusb against a device emulated by umockdev: the
// listing reads the device's descriptors and strings, and a print job claims
// the printer interface and sends its bytes as bulk OUT transfers, which the
// emulated device's ioctl handler records. Runs under umockdev-wrapper.
#include <glib.h>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "print/usb_printers.h"

namespace zelvik::printer {
namespace {

constexpr const char* kDevNode = "/dev/bus/usb/001/002";

// Device descriptor, one configuration with a printer-class interface and a
// bulk OUT (0x01, 64-byte packets) and a bulk IN endpoint.
std::string descriptors_hex(std::uint16_t vendor, std::uint16_t product, std::uint8_t itf_class,
                            std::uint16_t out_packet) {
  std::vector<std::uint8_t> d = {18,
                                 1,
                                 0x00,
                                 0x02,
                                 0,
                                 0,
                                 0,
                                 64,
                                 static_cast<std::uint8_t>(vendor & 0xFF),
                                 static_cast<std::uint8_t>(vendor >> 8),
                                 static_cast<std::uint8_t>(product & 0xFF),
                                 static_cast<std::uint8_t>(product >> 8),
                                 0x00,
                                 0x01,
                                 1,
                                 2,
                                 3,
                                 1};
  std::vector<std::uint8_t> cfg = {9,
                                   2,
                                   32,
                                   0,
                                   1,
                                   1,
                                   0,
                                   0xC0,
                                   50,
                                   9,
                                   4,
                                   0,
                                   0,
                                   2,
                                   itf_class,
                                   1,
                                   2,
                                   0,
                                   7,
                                   5,
                                   0x01,
                                   0x02,
                                   static_cast<std::uint8_t>(out_packet & 0xFF),
                                   static_cast<std::uint8_t>(out_packet >> 8),
                                   0,
                                   7,
                                   5,
                                   0x82,
                                   0x02,
                                   64,
                                   0,
                                   0};
  d.insert(d.end(), cfg.begin(), cfg.end());
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (auto b : d) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

std::string device_text(std::uint16_t vendor, std::uint16_t product, std::uint8_t itf_class,
                        std::uint16_t out_packet, const char* strings) {
  auto desc = descriptors_hex(vendor, product, itf_class, out_packet);
  char ids[64];
  std::snprintf(ids, sizeof ids, "A: idProduct=%04x\nA: idVendor=%04x\n", product, vendor);
  return std::string("P: /devices/pci0000:00/0000:00:14.0/usb1/1-1\n") +
         "N: bus/usb/001/002=" + desc + "\n" +
         "E: BUSNUM=001\nE: DEVNAME=/dev/bus/usb/001/002\nE: DEVNUM=002\n"
         "E: DEVTYPE=usb_device\nE: DRIVER=usb\nE: SUBSYSTEM=usb\n"
         "A: bConfigurationValue=1\nA: bNumConfigurations=1\nA: busnum=1\n" +
         "H: descriptors=" + desc + "\n" + "A: devnum=2\n" + ids + strings + "A: speed=12\n";
}

// The emulated device's side of usbfs: claims are granted, bulk OUT URBs are
// recorded and completed at once, and reaped by the client. While `out_of_paper`
// is set, submitted URBs stay unfinished (as a printer without paper holds
// them) until `load_paper` takes their bytes and lets the client reap them; a
// URB the client discards meanwhile ends as the kernel ends it (-ENOENT).
struct FakeUsbfs {
  struct Held {
    UMockdevIoctlData* urb;
    std::vector<std::uint8_t> bytes;
  };
  std::mutex m;
  std::vector<std::uint8_t> received;
  std::vector<std::size_t> transfer_sizes;
  std::vector<UMockdevIoctlData*> done;  // completed URBs waiting to be reaped
  std::vector<Held> pending;             // URBs the printer has not taken yet
  std::atomic<int> claims{0};
  std::atomic<int> discards{0};
  bool out_of_paper = false;
  GMainContext* context = nullptr;  // where the ioctl handler runs

  void load_paper() {
    std::lock_guard lock(m);
    out_of_paper = false;
    for (auto& h : pending) take(h.urb, h.bytes.data(), h.bytes.size());
    pending.clear();
  }
  // The printer takes the URB's bytes; the client may reap it (under `m`).
  void take(UMockdevIoctlData* urb_data, const std::uint8_t* bytes, std::size_t n) {
    received.insert(received.end(), bytes, bytes + n);
    transfer_sizes.push_back(n);
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
    urb->status = 0;
    urb->actual_length = static_cast<int>(n);
    done.push_back(urb_data);
  }

  static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self_ptr) {
    auto* self = static_cast<FakeUsbfs*>(self_ptr);
    gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), &error);
        if (caps) *reinterpret_cast<guint32*>(caps->data) = USBDEVFS_CAP_BULK_CONTINUATION;
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_DISCONNECT_CLAIM:
        ++self->claims;
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_RELEASEINTERFACE:
      case USBDEVFS_CLEAR_HALT:
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_GETDRIVER:
      case USBDEVFS_IOCTL:
        umockdev_ioctl_client_complete(client, -1, ENODATA);
        return TRUE;
      case USBDEVFS_SUBMITURB: {
        UMockdevIoctlData* urb_data =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
        if (!urb_data) break;
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
        if (urb->type != USBDEVFS_URB_TYPE_BULK || urb->endpoint != 0x01) {
          umockdev_ioctl_client_complete(client, -1, EINVAL);
          return TRUE;
        }
        UMockdevIoctlData* buf =
            umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer),
                                        static_cast<gsize>(urb->buffer_length), &error);
        if (!buf) break;
        {
          std::lock_guard lock(self->m);
          auto* held = static_cast<UMockdevIoctlData*>(g_object_ref(urb_data));
          const auto n = static_cast<std::size_t>(urb->buffer_length);
          if (self->out_of_paper) {
            self->pending.push_back({held, std::vector<std::uint8_t>(buf->data, buf->data + n)});
          } else {
            self->take(held, buf->data, n);
          }
        }
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: {
        UMockdevIoctlData* urb_data = nullptr;
        bool waiting_for_paper = false;
        {
          std::lock_guard lock(self->m);
          if (!self->done.empty()) {
            urb_data = self->done.front();
            self->done.erase(self->done.begin());
          }
          waiting_for_paper = self->out_of_paper;
        }
        if (!urb_data && waiting_for_paper) {
          // The client polls again at once after "nothing yet"; answering a
          // little later keeps that loop from spinning while the job waits.
          GSource* later = g_timeout_source_new(20);
          g_source_set_callback(
              later,
              [](gpointer c) -> gboolean {
                auto* waiting = static_cast<UMockdevIoctlClient*>(c);
                umockdev_ioctl_client_complete(waiting, -1, EAGAIN);
                g_object_unref(waiting);
                return G_SOURCE_REMOVE;
              },
              g_object_ref(client), nullptr);
          g_source_attach(later, self->context);
          g_source_unref(later);
          return TRUE;
        }
        if (!urb_data) {
          umockdev_ioctl_client_complete(client, -1, EAGAIN);
          return TRUE;
        }
        // The argument points at the client's URB pointer, which is set to
        // the URB submitted earlier.
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
        if (slot) umockdev_ioctl_data_set_ptr(slot, 0, urb_data);
        g_object_unref(urb_data);
        if (!slot) break;
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_DISCARDURB: {
        // The argument is the address of the client's URB.
        ++self->discards;
        const gulong target = *reinterpret_cast<gulong*>(arg->data);
        std::lock_guard lock(self->m);
        auto it = std::find_if(self->pending.begin(), self->pending.end(),
                               [&](const Held& h) { return h.urb->client_addr == target; });
        if (it == self->pending.end()) {  // already finished
          umockdev_ioctl_client_complete(client, -1, EINVAL);
          return TRUE;
        }
        auto* urb = reinterpret_cast<usbdevfs_urb*>(it->urb->data);
        urb->status = -ENOENT;
        urb->actual_length = 0;
        self->done.push_back(it->urb);
        self->pending.erase(it);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      default:
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
    if (error) g_error_free(error);
    umockdev_ioctl_client_complete(client, -1, EIO);
    return TRUE;
  }
};

class UsbEmulated : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("LD_PRELOAD") || !strstr(getenv("LD_PRELOAD"), "libumockdev-preload")) {
      GTEST_SKIP() << "needs umockdev-wrapper";
    }
    testbed_ = umockdev_testbed_new();
    context_ = g_main_context_new();
    usbfs_.context = context_;
    loop_ = g_main_loop_new(context_, FALSE);
    // The ioctl handler runs in the thread-default context at attach time;
    // a thread of its own runs that context while libusb waits.
    g_main_context_push_thread_default(context_);
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(FakeUsbfs::on_ioctl), &usbfs_);
  }
  void AddDevice(const std::string& text) {
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_, text.c_str(), &error))
        << (error ? error->message : "");
    ASSERT_TRUE(umockdev_testbed_attach_ioctl(testbed_, kDevNode, handler_, &error))
        << (error ? error->message : "");
    g_main_context_pop_thread_default(context_);
    popped_ = true;
    loop_thread_ = std::thread([this] { g_main_loop_run(loop_); });
  }
  void TearDown() override {
    if (!testbed_) return;
    if (loop_thread_.joinable()) {
      // The quit goes through the loop's own context: a g_main_loop_quit made
      // before the thread has entered g_main_loop_run would be undone when it
      // enters, and the loop would run for good. An idle source waits in the
      // context until the loop runs it.
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_, nullptr);
      g_source_attach(quit, context_);
      g_source_unref(quit);
      loop_thread_.join();
    }
    if (!popped_) g_main_context_pop_thread_default(context_);
    for (auto* d : usbfs_.done) g_object_unref(d);
    for (auto& h : usbfs_.pending) g_object_unref(h.urb);
    g_object_unref(handler_);
    g_object_unref(testbed_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  UMockdevTestbed* testbed_ = nullptr;
  UMockdevIoctlBase* handler_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread loop_thread_;
  bool popped_ = false;
  FakeUsbfs usbfs_;
};

TEST_F(UsbEmulated, ListsPrinterWithItsStrings) {
  AddDevice(device_text(0x04B8, 0x0E15, 7, 64,
                        "A: manufacturer=EPSON\nA: product=TM-T20II\nA: serial=SN-0042\n"));
  auto list = list_usb_printers();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(
      list[0].dump(),
      R"({"manufacturer":"EPSON","name":"EPSON TM-T20II","product_id":3605,"product_id_hex":"0x0e15","serial_number":"SN-0042","vendor_id":1208,"vendor_id_hex":"0x04b8"})");
  EXPECT_TRUE(usb_device_present(0x04B8, 0x0E15));
  EXPECT_FALSE(usb_device_present(0x04B8, 0x0E16));
}

TEST_F(UsbEmulated, UnknownVendorWithoutPrinterClassIsNotListed) {
  AddDevice(device_text(0x1234, 0x0001, 3, 64, "A: product=Keyboard\n"));
  EXPECT_TRUE(list_usb_printers().empty());
}

TEST_F(UsbEmulated, PrintSendsEveryByteInBulkTransfers) {
  AddDevice(device_text(0x0416, 0x5011, 7, 64, "A: manufacturer=Acme\n"));
  std::vector<std::uint8_t> job(100000);
  std::mt19937 rng(7);
  for (auto& b : job) b = static_cast<std::uint8_t>(rng());
  auto r = print_via_usb(0x0416, 0x5011, job);
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.message, "Print job sent successfully (100000 bytes)");
  std::lock_guard lock(usbfs_.m);
  EXPECT_GE(usbfs_.claims.load(), 1);
  EXPECT_TRUE(usbfs_.received == job);
  ASSERT_FALSE(usbfs_.transfer_sizes.empty());
}

TEST_F(UsbEmulated, PrinterOutOfPaperHoldsTheJobUntilPaperIsLoaded) {
  // The printer takes nothing for longer than any reasonable write limit
  // (the job used to fail after 10 s); once paper is loaded the job finishes.
  AddDevice(device_text(0x0416, 0x5011, 7, 64, "A: manufacturer=Acme\n"));
  std::vector<std::uint8_t> job(1000);
  for (std::size_t i = 0; i < job.size(); ++i) job[i] = static_cast<std::uint8_t>(i * 7);
  {
    std::lock_guard lock(usbfs_.m);
    usbfs_.out_of_paper = true;
  }
  auto printing =
      std::async(std::launch::async, [&] { return print_via_usb(0x0416, 0x5011, job); });
  if (printing.wait_for(std::chrono::seconds(12)) != std::future_status::timeout) {
    usbfs_.load_paper();
    FAIL() << "the job ended while the printer held it: " << printing.get().message;
  }
  {
    std::lock_guard lock(usbfs_.m);
    EXPECT_FALSE(usbfs_.pending.empty()) << "the job was not waiting on the printer";
  }
  usbfs_.load_paper();
  auto r = printing.get();
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.message, "Print job sent successfully (1000 bytes)");
  std::lock_guard lock(usbfs_.m);
  EXPECT_TRUE(usbfs_.received == job);
  EXPECT_EQ(usbfs_.discards.load(), 0) << "a transfer was given up";
}

TEST_F(UsbEmulated, MissingDeviceAndZeroPacketSize) {
  AddDevice(device_text(0x0416, 0x5011, 7, 0, ""));
  EXPECT_EQ(print_via_usb(0x0416, 0x9999, std::vector<std::uint8_t>{1}).message,
            "USB device not found");
  auto r = print_via_usb(0x0416, 0x5011, std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message.rfind("Failed to open endpoint: ", 0), 0u) << r.message;
}

}  // namespace
}  // namespace zelvik::printer
