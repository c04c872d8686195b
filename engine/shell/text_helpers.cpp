#include "engine/shell/text_helpers.h"

#include "platform/cp850.h"

void TrimAndCase(std::string& text, int caseMode, unsigned char limit)
{
    auto removable = [limit](char c) { return (unsigned char)c <= limit && c != '\n'; };
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && removable(text[begin]))
        ++begin;
    while (end > begin && removable(text[end - 1]))
        --end;
    text = text.substr(begin, end - begin);
    if (caseMode > 0)
        for (char& c : text)
            c = char(Cp850ToUpper((unsigned char)c));
    else if (caseMode < 0)
        for (char& c : text)
            c = char(Cp850ToLower((unsigned char)c));
}
