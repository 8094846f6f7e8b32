// Keeps each backend library non-empty while its folder has no sources of its own yet.
namespace {
[[maybe_unused]] int backend_anchor = 0;
}
