// zt_msp_pack: packs the message catalogue source for the engine.
//
//   zt_msp_pack append PROGRAM SOURCE    append the catalogue container to the
//                                        program file (a container already
//                                        there is replaced)
//   zt_msp_pack separate OUTPUT SOURCE   write the block chain alone, the form
//                                        of a separate ZT32.msp
//
// The source is checked first: CR LF lines of at most 518 bytes. The output
// is written to a temporary file beside it and renamed over it, so a failed
// run leaves the old file as it was.
#include "engine/shell/msg_container.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

int Fail(const std::string& text)
{
    std::fprintf(stderr, "zt_msp_pack: %s\n", text.c_str());
    return 1;
}

bool ReadWhole(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Writes `bytes` to `path` through a temporary file with the given mode.
bool WriteReplacing(const std::string& path, const std::string& bytes, mode_t mode, std::string& error)
{
    const std::string temporary = path + ".packing";
    std::FILE* out = std::fopen(temporary.c_str(), "wb");
    if (out == nullptr) {
        error = temporary + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed || ::chmod(temporary.c_str(), mode) != 0 ||
        std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || (std::strcmp(argv[1], "append") != 0 && std::strcmp(argv[1], "separate") != 0))
        return Fail("usage: zt_msp_pack append PROGRAM SOURCE | separate OUTPUT SOURCE");
    const bool append = std::strcmp(argv[1], "append") == 0;
    const std::string target = argv[2];
    const std::string sourcePath = argv[3];

    std::string source;
    if (!ReadWhole(sourcePath, source))
        return Fail(sourcePath + ": cannot be read");
    const std::string fault = CheckCatalogueSource(source);
    if (!fault.empty())
        return Fail(sourcePath + ": " + fault);
    std::string chain;
    if (!BuildBlockChain(source, chain))
        return Fail(sourcePath + ": cannot be packed");

    std::string error;
    if (!append)
        return WriteReplacing(target, chain, 0644, error) ? 0 : Fail(error);

    std::string program;
    struct stat status {};
    if (!ReadWhole(target, program) || ::stat(target.c_str(), &status) != 0)
        return Fail(target + ": cannot be read");
    if (program.size() >= kContainerTrailerSize) {
        ContainerTrailer trailer = ParseContainerTrailer(
            reinterpret_cast<const uint8_t*>(program.data() + program.size() - kContainerTrailerSize));
        if (trailer.magic == kContainerMagic) {
            if (trailer.programLength > program.size() - kContainerTrailerSize)
                return Fail(target + ": carries a damaged container");
            program.resize(trailer.programLength);
        }
    }
    if (program.size() > 0xFFFFFFFFu - chain.size() - 1024)
        return Fail(target + ": too large for a container");
    ContainerEntry entry;
    entry.names = {"ZT32.msp", "ZT32", "msp"};
    entry.data = chain;
    program += BuildContainer(uint32_t(program.size()), {entry});
    return WriteReplacing(target, program, status.st_mode & 07777, error) ? 0 : Fail(error);
}
