// The platform layer: what it holds and what it promises. (This header
// holds only this comment; the layer's code is behind the headers of each
// concern beside it.)
//
// Everything that differs between Windows and POSIX lives in this folder,
// and nothing that names a system lies outside it. Each concern has one
// header here (process.h, paths.h, memory.h, files.h, code_page.h,
// report.h), declared once for both systems, and one implementation file
// per system: posix/<concern>.cpp and windows/<concern>.cpp, of which the
// build takes one set. What both systems decide alike is written once, in
// this folder's own .cpp files, over the small parts in which they differ
// (per_system.h). posix/posix.h and windows/win32.h hold what one system's
// files share; like per_system.h, they are this folder's alone.
//
// Nothing here throws Quorvel's failure classes or prints on its own:
// operations report through their results, and the line list or the run
// turns those into failures.
//
// Paths and native text are std::string: bytes on POSIX, never converted on
// their way to the system; UTF-8 on Windows, widened by the Windows files
// for each system call.
#pragma once
