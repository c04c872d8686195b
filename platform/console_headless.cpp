// The console without a terminal: the engine's screen is kept in memory (so
// screen files and dumps still work), nothing is shown and no input comes.
#include "platform/console.h"

namespace platform
{
namespace
{

class CHeadlessBackend : public IConsoleBackend
{
public:
    bool IsInteractive() const override { return false; }
    void Enter() override {}
    void Leave() override {}
    void Present(const CConsoleScreen&) override {}
    bool ReadEvent(ConsoleInputEvent&, int) override { return false; }
    void FlushInput() override {}
    void SetTitle(const std::string&) override {}
    ConsoleSize LargestWindow() const override { return ConsoleSize{kScreenColumns, kScreenRows}; }
};

}  // namespace

std::unique_ptr<IConsoleBackend> CreateHeadlessBackend()
{
    return std::make_unique<CHeadlessBackend>();
}

}  // namespace platform
