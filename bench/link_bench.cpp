// The block transfer over the simulated cable: bytes per second of one
// stream in each link mode the simulated cable runs (port mode, ECP FIFO),
// and the CPU time per MiB on each side. Two processes, one cable file.
//
//   link_bench [MiB]      (default 64)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/link/link_transfer.h"
#include "engine/link/port_access.h"
#include "platform/clock.h"
#include "platform/lpt_port.h"

namespace
{

// Base I/O address of the first parallel port as PCs commonly map it; Configure derives the other
// register addresses from it.
constexpr uint16_t kBase = 0x378;
constexpr uint16_t kBuffer = 0x8000;
std::string g_cable;

std::unique_ptr<platform::ILptPort> OpenCable(std::string* error)
{
    return platform::OpenSimLptPort(g_cable, error);
}

// Fills the process-wide link state by hand instead of reading it from a detection run. Sender and
// receiver must call it with the same argument, since each process has its own copy of the state
// after the fork.
void Configure(bool fifo)
{
    CLptLinkState& link = g_lptLink;
    link.basePort = kBase;
    link.statusPort = kBase + 1;
    link.controlPort = kBase + 2;
    // The ECP registers lie 0x400 above the base: with 0x378 the FIFO is at 0x778 and the ECR at
    // 0x77A.
    link.ecpFifoPort = kBase + 0x400;
    link.ecrPort = kBase + 0x402;
    link.capabilities = fifo ? uint16_t(kLptCapBidirect | kLptCapEcp) : kLptCapBidirect;
    link.wantedModes = kLptWantedStart;
    link.linkMode = fifo ? kLinkModeEcp : kLinkModeBidirect;
    link.linkFlags = 0;
    if (fifo)
        SetEcpMode(link);
    ModifyPortBits(link.controlPort, 0xD0, 0x08);
    g_linkDirection = kLinkSend;
}

double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One side of the stream between null endpoints; flags and the CPU seconds.
uint8_t RunSide(bool fifo, bool sender, uint64_t total, double& cpu)
{
    Configure(fifo);
    std::vector<uint8_t> first(kBuffer), second(kBuffer);
    // The i >> 7 term keeps the data from repeating every 256 bytes: byte 0 is 0, while byte 256
    // is 2.
    for (size_t i = 0; i < first.size(); ++i)
        first[i] = second[i] = uint8_t(i * 131 + (i >> 7));
    CCrc32 crc;
    CLinkTransfer transfer;
    transfer.Init(g_lptLink, sender ? 1 : 0, kLinkEndpointNull, false, &crc,
                  BlockRefEx(kBuffer, first.data(), second.data()), 12000, nullptr, false);
    // Read after the buffers are filled and the transfer is set up, so the difference covers Run
    // alone.
    const double before = CpuSeconds();
    const uint8_t flags = transfer.Run(0, 0, total);
    cpu = CpuSeconds() - before;
    return flags;
}

}  // namespace

int main(int argc, char** argv)
{
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
    const uint64_t total = mib << 20;
    char folder[] = "/tmp/zt_link_bench_XXXXXX";
    if (::mkdtemp(folder) == nullptr)
        return 1;
    g_cable = std::string(folder) + "/cable";
    SetLptPortFactoryForTest(&OpenCable);
    std::printf("mode  MiB  bytes/s  sender-cpu-ms/MiB  receiver-cpu-ms/MiB\n");
    for (bool fifo : {true, false}) {
        CloseIoDriver();
        platform::CreateSimCable(g_cable, platform::SimCableConfig());
        int fds[2];
        if (::pipe(fds) != 0)
            return 1;
        // The fork comes before either side opens the driver, so each process opens the new cable
        // for itself.
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            if (OpenIoDriver() == nullptr)
                ::_exit(3);
            double cpu = 0;
            const uint8_t flags = RunSide(fifo, false, total, cpu);
            (void)!::write(fds[1], &cpu, sizeof cpu);
            ::_exit(flags == 0 ? 0 : 4);
        }
        ::close(fds[1]);
        if (OpenIoDriver() == nullptr)
            return 1;
        ::usleep(200000);
        // The clock starts after the 200 ms given to the receiver to get ready and stops once the
        // child has ended, so the rate includes the receiver's last work.
        const int32_t start = platform::ClockMs();
        double senderCpu = 0;
        const uint8_t flags = RunSide(fifo, true, total, senderCpu);
        // Stays 0 if the child ends without writing. The parent has closed its own write end, so
        // the read then meets end of file instead of waiting forever.
        double receiverCpu = 0;
        (void)!::read(fds[0], &receiverCpu, sizeof receiverCpu);
        int status = 0;
        ::waitpid(child, &status, 0);
        const double seconds = double(platform::ClockMs() - start) / 1000.0;
        std::printf("%-5s %4llu  %8.0f  %17.1f  %19.1f%s\n", fifo ? "ecp" : "port",
                    static_cast<unsigned long long>(mib), double(total) / seconds,
                    senderCpu * 1000.0 / double(mib), receiverCpu * 1000.0 / double(mib),
                    flags == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "  (failed)");
        ::close(fds[0]);
    }
    CloseIoDriver();
    std::string command = std::string("rm -rf ") + folder;
    (void)!std::system(command.c_str());
    return 0;
}
