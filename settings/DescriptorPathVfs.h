// The SQLite file layer for a database named through a held folder's descriptor.
#pragma once

namespace settings {

// The name of an SQLite VFS, registered on first use, that is the default one but takes a full
// path as it is given. SQLite's own resolution follows every link of a path by its text, which
// would turn a path through a held folder's descriptor (platform::ConsoleUserFiles::HeldFolder)
// back into the folder's name, for anyone to redirect; as given, the kernel resolves it to the
// folder itself, and the journal beside the database lies in that folder too. NULL when SQLite
// has no default VFS.
const char* descriptorPathVfs();

}  // namespace settings
