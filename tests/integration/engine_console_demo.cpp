// The engine's console on a real terminal: opens it as the engine does,
// writes coloured text into the main view, asks a question in a message box
// and lets the user pick from a list box, then writes what was answered to
// a result file and gives the terminal back.
//   engine_console_demo CATALOGUE RESULT-FILE
#include "engine/shell/console_screen.h"
#include "engine/shell/console_window.h"
#include "engine/shell/list_box.h"
#include "engine/shell/marked_string_array.h"
#include "engine/shell/message_box.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/text_view.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: engine_console_demo CATALOGUE RESULT-FILE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    SetMessageSource(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    g_languageLetter = 'G';

    ConsInit();
    // 0xDA b: attribute b - 1 from here on; 0xDA 0xFF: back to the one before.
    ShowF("%s", "Ger\x84te: \xDA\xF3gefunden\xDA\xFF und bereit\n");
    PrintError(g_mainView, "%s", "Fehler <nicht> ernst & kurz\n");

    CMsgString answer;
    CMsgString text("Weiter mit dem Klonen?");
    const uint8_t button = ConsoleMessageBox(answer, text, "NJJN", 0, &g_pausedMs);

    CMarkedStringArray entries;
    entries.Add("Festplatte 0");
    entries.Add("Festplatte 1");
    entries.Add("Festplatte 2");
    ListBoxEnd end{};
    const uint32_t chosen = ListBox(10, 12, 40, 12, entries, {"Ziel w\x84hlen:"}, 0, 0x5F, 0, 0, 1, 0, &end);

    ConsClose();
    std::FILE* out = std::fopen(argv[2], "w");
    if (out == nullptr)
        return 1;
    std::fprintf(out, "button=%u\nlist=%u\n", unsigned(button), unsigned(chosen));
    std::fclose(out);
    return 0;
}
