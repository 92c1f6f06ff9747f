# The fuzz targets and the largest input each is given (sourced by run.sh and ci.sh). Text
# readers get a few KiB; the links file more than its reader's 8 KiB buffer; archives and index
# databases room for several entries or pages.
declare -A KORVEL_FUZZ_MAX_LEN=(
  [version]=4096 [pkgspec]=4096 [json]=4096 [manifest]=4096 [url]=4096 [repo_file]=4096
  [link_description]=4096 [command_line]=4096 [links_file]=20000 [archive]=65536 [index_row]=65536
  [operation_record]=4096
)
KORVEL_FUZZ_TARGETS=(version pkgspec json manifest url repo_file link_description links_file
  archive index_row command_line operation_record)
