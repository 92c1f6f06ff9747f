// What a person would see on a terminal after a stream of output: a small model of a screen
// that knows printable characters, carriage return, line feed, the cursor moving up, erasing
// lines and erasing to the end of the screen. Colour sequences change nothing it shows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::test {

class Screen {
public:
    explicit Screen(std::size_t columns) : columns_(columns) {}

    void feed(std::string_view bytes) {
        std::size_t pos = 0;
        while (pos < bytes.size()) {
            const char byte = bytes[pos];
            if (byte == '\x1b' && pos + 1 < bytes.size() && bytes[pos + 1] == '[') {
                pos = control_sequence(bytes, pos + 2);
            } else if (byte == '\r') {
                column_ = 0, ++pos;
            } else if (byte == '\n') {
                ++row_, ++pos;
            } else {
                std::size_t end = pos + 1;
                while (end < bytes.size() && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) {
                    ++end;
                }
                put(std::string(bytes.substr(pos, end - pos)));
                pos = end;
            }
        }
    }

    /// The rows down to the last one holding anything, trailing spaces left off.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& cells : cells_) {
            std::string line;
            for (const auto& cell : cells) line += cell.empty() ? " " : cell;
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out.push_back(line);
        }
        while (!out.empty() && out.back().empty()) out.pop_back();
        return out;
    }

    std::size_t cursor_row() const { return row_; }
    std::size_t cursor_column() const { return column_; }

private:
    void put(std::string character) {
        if (column_ >= columns_) column_ = 0, ++row_;
        auto& cells = row_cells(row_);
        if (cells.size() <= column_) cells.resize(column_ + 1);
        cells[column_++] = std::move(character);
    }

    std::vector<std::string>& row_cells(std::size_t row) {
        if (cells_.size() <= row) cells_.resize(row + 1);
        return cells_[row];
    }

    std::size_t control_sequence(std::string_view bytes, std::size_t pos) {
        std::size_t number = 0;
        bool has_number = false;
        while (pos < bytes.size() && bytes[pos] >= '0' && bytes[pos] <= '9') {
            number = number * 10 + static_cast<std::size_t>(bytes[pos++] - '0');
            has_number = true;
        }
        while (pos < bytes.size() && (bytes[pos] < 0x40 || bytes[pos] > 0x7E)) ++pos;
        if (pos >= bytes.size()) return pos;
        switch (bytes[pos]) {
            case 'A':
                row_ -= std::min(row_, has_number ? number : 1);
                break;
            case 'J':  // to the end of the screen
                if (row_ < cells_.size()) {
                    auto& cells = cells_[row_];
                    if (cells.size() > column_) cells.resize(column_);
                    cells_.resize(row_ + 1);
                }
                break;
            case 'K':  // 2: the whole line, otherwise to its end
                if (row_ < cells_.size()) {
                    auto& cells = cells_[row_];
                    if (number == 2) {
                        cells.clear();
                    } else if (cells.size() > column_) {
                        cells.resize(column_);
                    }
                }
                break;
            default:  // colours and anything else show nothing
                break;
        }
        return pos + 1;
    }

    std::size_t columns_;
    std::size_t row_ = 0;
    std::size_t column_ = 0;
    std::vector<std::vector<std::string>> cells_;
};

}  // namespace korvel::test
