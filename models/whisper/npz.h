#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>

#include <mlx/mlx.h>

namespace npz {

// Every member of an uncompressed NumPy archive (a stored ZIP, as numpy.savez writes it) as a
// lazily read array, keyed by the member name without its ".npy"; a later member wins a shared
// key. Each array reads its bytes from the open archive when evaluated; the file is closed when
// the last of them is released. Members may not share bytes (local header to stored end).
// Throws std::runtime_error "cannot read <path>" (also for members sharing bytes), "<path> is
// not an .npz archive", "<path> is a ZIP64 archive", "<path> has a corrupt directory", "<path>
// is compressed; only stored .npz is read", "corrupt .npz archive: a record runs past its end"
// or "<path> has a corrupt member <name>"; a member that is not a valid .npy file fails with
// the array library's error.
std::unordered_map<std::string, mlx::core::array> Load(const std::filesystem::path& path);

}  // namespace npz
