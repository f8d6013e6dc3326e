// The idle floor: one thread, no framework, doing the I/O the idle unit does on
// the bench at the same cadence (observed with strace on the idle unit):
//   vehicle port ttyHSL1 (38400): the two 1.5 s status polls, the 31-frame
//     15 s round of controller/battery polls; answers read.
//   BLE port ttyHSL2 (38400): two 10 s polls, one 20 s frame; answers read.
//   factory port ttyHSL3 (115200): open, idle, read.
//   AT port smd7: AT+CSQ every 10 s (open, write, read, close).
//   modem socket run/modem.sock: dsi.info every 1 s, the NMEA stream read.
//   IMU sysfs: acc_value and gyro_value read at 10 Hz.
//   network LED sysfs: "1" written after the tidy report and after the
//     battery reports (the unit's set_net_led).
//   MQTT on 127.0.0.1 (raw packets, TCP_NODELAY): CONNECT keep-alive 60,
//     QoS 1 117-byte tidy report every 5 s, three 90-byte battery reports
//     every 30 s, PINGREQ at the keep-alive; PUBACKs read.
//   idle_floor ROOT BROKER_PORT SECONDS
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string root;
long long counts[8];  // bytes read per source

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::vector<unsigned char> hex(const char *h) {
  std::vector<unsigned char> v;
  for (size_t i = 0; h[i] && h[i + 1]; i += 2) v.push_back((unsigned char)std::strtoul(std::string(h + i, 2).c_str(), nullptr, 16));
  return v;
}

int open_tty(const char *dev, int baud) {
  int fd = ::open((root + dev).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t;
  if (tcgetattr(fd, &t) == 0) {  // the unit's settings (src/peripherals/usart_port.cpp)
    t.c_cflag &= ~tcflag_t(PARENB | CSTOPB | CSIZE);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHOE | ISIG);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_iflag &= ~tcflag_t(BRKINT | INPCK | ISTRIP | ICRNL | IXON);
    t.c_cc[VTIME] = 50;
    t.c_cc[VMIN] = 0;
    cfsetospeed(&t, baud == 115200 ? B115200 : B38400);
    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

void put(int fd, const std::vector<unsigned char> &b) {
  if (fd >= 0 && ::write(fd, b.data(), b.size()) < 0) {}
}
void put(int fd, const std::string &s) {
  if (fd >= 0 && ::write(fd, s.data(), s.size()) < 0) {}
}

void mqtt_str(std::string &o, const std::string &s) {
  o += char(s.size() >> 8);
  o += char(s.size() & 0xff);
  o += s;
}
std::string mqtt_packet(unsigned char type, const std::string &body) {
  std::string o(1, char(type));
  size_t n = body.size();
  do {
    unsigned char d = n % 128;
    n /= 128;
    o += char(n ? d | 0x80 : d);
  } while (n);
  return o + body;
}
unsigned short pid = 1;
std::string publish(const std::string &topic, size_t payload) {
  std::string b;
  mqtt_str(b, topic);
  b += char(pid >> 8);
  b += char(pid & 0xff);
  pid = pid == 0xffff ? 1 : pid + 1;
  b += std::string(payload, '0');
  return mqtt_packet(0x32, b);
}

void sysfs_write(const char *rel, const char *text) {
  int fd = ::open((root + rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::write(fd, text, std::strlen(text)) < 0) {}
  ::close(fd);
}

void sysfs_read(const char *rel) {
  int fd = ::open((root + rel).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[33];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) counts[5] += n;
  ::close(fd);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: idle_floor ROOT BROKER_PORT SECONDS\n");
    return 2;
  }
  root = argv[1];
  int port = std::atoi(argv[2]);
  double secs = std::atof(argv[3]);
  const char *imei = "866123045678901";
  const char *kNetLed = "/sys/bus/platform/drivers/ledctrl/net_led";

  int veh = open_tty("/dev/ttyHSL1", 38400);
  int ble = open_tty("/dev/ttyHSL2", 38400);
  int fac = open_tty("/dev/ttyHSL3", 115200);

  int modem = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  std::snprintf(ua.sun_path, sizeof ua.sun_path, "%s/run/modem.sock", root.c_str());
  if (::connect(modem, (sockaddr *)&ua, sizeof ua) != 0) { ::close(modem); modem = -1; }
  int seq = 1;
  put(modem, "Q " + std::to_string(seq++) + " loc.open\n");

  int mq = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(mq, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in ia{};
  ia.sin_family = AF_INET;
  ia.sin_port = htons(port);
  ia.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(mq, (sockaddr *)&ia, sizeof ia) != 0) { ::close(mq); mq = -1; }
  {
    std::string b;
    mqtt_str(b, "MQTT");
    b += char(4);
    b += char(0x02);  // clean session
    b += char(0);
    b += char(60);
    mqtt_str(b, std::string("idle-floor-") + imei);
    put(mq, mqtt_packet(0x10, b));
  }
  std::string tidy = std::string("tl/ebike/devices/") + imei + "/tidy/data/";
  std::string batt = std::string("tl/ebike/devices/") + imei + "/battery/data/";

  const std::vector<unsigned char> status1 = hex("02ff0609f40200a90068b003"), status2 = hex("02ff060bf4010017fb3503");
  const char *round_hex[] = {
      "020106021000003e2803", "02010606f10000ce7503", "0201060d010000838803", "02010610070000021803",
      "02010611070000b66e03", "020106170100008ffb03", "02010619010000d55903", "0201061a01000009c203",
      "020106200100004b8603", "020506021000009f2e03", "02050604f50000c74203", "02050605f50000733403",
      "02050606f50000afaf03", "02050607f500001bd903", "02050608f50000f50d03", "02050623f50000a42403",
      "021506021000001b3403", "02150604f50000435803", "02150605f50000f72e03", "02150606f500002bb503",
      "02150607f500009fc303", "02150608f50000711703", "02150623f50000203e03", "02250602100000971b03",
      "02250604f50000cf7703", "02250605f500007b0103", "02250606f50000a79a03", "02250607f5000013ec03",
      "02250608f50000fd3803", "02250623f50000ac1103"};
  std::vector<std::vector<unsigned char>> round;
  for (const char *h : round_hex) round.push_back(hex(h));
  const auto ble1 = hex("02070602f400002ed903"), ble2 = hex("02070604f40000b7fe03"), ble3 = hex("5e0009ffff003cf163");

  double t0 = now(), end = t0 + secs;
  // Next due time of each periodic job.
  double t_status = t0, t_round = t0, t_ble = t0, t_ble3 = t0, t_at = t0, t_dsi = t0, t_imu = t0, t_tidy = t0 + 5,
         t_batt = t0 + 30, t_ping = t0 + 60, last_send = t0;
  size_t round_i = round.size();
  double t_round_frame = 0;
  char buf[4096];
  std::string modem_in;
  while (true) {
    double t = now();
    if (t >= end) break;
    if (t >= t_status) { put(veh, status1); put(veh, status2); t_status += 1.5; }
    if (t >= t_round) { round_i = 0; t_round += 15; t_round_frame = t; }
    if (round_i < round.size() && t >= t_round_frame) { put(veh, round[round_i++]); t_round_frame = t + 0.1; }
    if (t >= t_ble) { put(ble, ble1); put(ble, ble2); t_ble += 10; }
    if (t >= t_ble3) { put(ble, ble3); t_ble3 += 20; }
    if (t >= t_at) {
      int at = ::open((root + "/dev/smd7").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (at >= 0) {
        put(at, std::string("AT+CSQ\r\n"));
        pollfd p{at, POLLIN, 0};
        for (int k = 0; k < 4 && ::poll(&p, 1, 500) > 0; k++) {
          ssize_t n = ::read(at, buf, sizeof buf);
          if (n <= 0) break;
          counts[4] += n;
          if (std::string(buf, n).find("OK") != std::string::npos) break;
        }
        ::close(at);
      }
      t_at += 10;
    }
    if (t >= t_dsi) { put(modem, "Q " + std::to_string(seq++) + " dsi.info call=6\n"); t_dsi += 1; }
    if (t >= t_imu) {
      sysfs_read("/sys/devices/virtual/input/input1/acc_value");
      sysfs_read("/sys/devices/virtual/input/input2/gyro_value");
      t_imu += 0.1;
    }
    if (t >= t_tidy) {
      put(mq, publish(tidy, 68));
      sysfs_write(kNetLed, "1");
      t_tidy += 5;
      last_send = t;
    }
    if (t >= t_batt) {
      for (int k = 0; k < 3; k++) put(mq, publish(batt, 38));
      sysfs_write(kNetLed, "1");
      t_batt += 30;
      last_send = t;
    }
    if (t >= t_ping) {
      if (t - last_send >= 59) put(mq, std::string("\xc0\x00", 2));
      t_ping += 60;
    }
    double next = end;
    for (double d : {t_status, t_round, t_ble, t_ble3, t_at, t_dsi, t_imu, t_tidy, t_batt, t_ping})
      if (d < next) next = d;
    if (round_i < round.size() && t_round_frame < next) next = t_round_frame;
    pollfd fds[5] = {{veh, POLLIN, 0}, {ble, POLLIN, 0}, {fac, POLLIN, 0}, {modem, POLLIN, 0}, {mq, POLLIN, 0}};
    int wait_ms = int((next - now()) * 1000) + 1;
    if (wait_ms < 0) wait_ms = 0;
    if (::poll(fds, 5, wait_ms) <= 0) continue;
    for (int i = 0; i < 5; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        counts[i == 4 ? 6 : i] += n;
        if (i == 3) {  // the location client: start the session once the open is answered
          modem_in.append(buf, n);
          size_t c = modem_in.find("client=");
          if (c != std::string::npos && modem_in.find("loc.nmea") == std::string::npos && seq < 4) {
            std::string id = modem_in.substr(c + 7, modem_in.find_first_of(" \n", c + 7) - c - 7);
            put(modem, "Q " + std::to_string(seq++) + " loc.start client=" + id + " session=1 recurrence=1 min_interval=1000\n");
          }
          if (modem_in.size() > 8192) modem_in.erase(0, modem_in.size() - 256);
        }
      } else if (n == 0 && i >= 3) {
        ::close(fds[i].fd);
        (i == 3 ? modem : mq) = -1;
      }
    }
  }
  std::printf("floor read bytes: vehicle %lld ble %lld factory %lld modem %lld at %lld imu %lld mqtt %lld\n", counts[0],
              counts[1], counts[2], counts[3], counts[4], counts[5], counts[6]);
  return 0;
}
