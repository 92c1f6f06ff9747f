// The links file reader: a file of any bytes gives one item per line that is UTF-8 and then
// ends; each line is read once.
#include <algorithm>

#include "fuzz/fuzz_support.h"
#include "src/links.h"

using korvel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = korvel::fuzz::as_text(data, size);
    static const std::filesystem::path path = korvel::fuzz::scratch_root() / "links";
    korvel::fuzz::write_file(path, bytes);

    // No more lines than line feeds plus one may come, whatever the lines hold.
    const auto line_bound = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
    auto reader = korvel::links::open_links_file(path);
    require(reader.ok(), "the links file does not open", path.native());
    std::size_t items = 0;
    while (auto item = reader->next()) {
        require(++items <= line_bound, "more links items than lines");
    }
    require(!reader->next().has_value(), "a links file that ends gives more");

    auto lines = korvel::links::open_links_file(path);
    require(lines.ok(), "the links file does not open", path.native());
    std::size_t line_count = 0;
    while (auto line = lines->next_line()) {
        require(++line_count <= line_bound, "more lines than line feeds");
        require(line->find('\n') == std::string::npos, "a line holding its line feed", *line);
    }
    require(items <= line_count, "more items than lines");
    return 0;
}
