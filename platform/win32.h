// The subset of the Win32 API that Zeilgrad calls, declared here for Linux.
// Values of constants are those the API documents; error codes are errno values.
// Implemented by the modules of platform/ (kernel, user, gdi, registry, displays).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cerrno>

// ---------------------------------------------------------------- basic types
typedef int BOOL;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef int16_t SHORT;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef LONG* PLONG;
typedef unsigned int UINT;
typedef int INT;
typedef char CHAR;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef WORD ATOM;
typedef DWORD COLORREF;
typedef int HFILE;
typedef void* HANDLE;
typedef HANDLE HINSTANCE;
typedef HANDLE HMODULE;
typedef HANDLE HICON;
typedef HANDLE HCURSOR;
typedef HANDLE HMENU;
typedef void* HGDIOBJ;
typedef struct HWND__* HWND;
typedef struct HDC__* HDC;
typedef struct HBRUSH__* HBRUSH;
typedef struct HFONT__* HFONT;
typedef struct HKEY__* HKEY;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define WINAPI
#define CALLBACK

typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);

#define LOWORD(l) ((WORD)(((uintptr_t)(l)) & 0xFFFF))
#define HIWORD(l) ((WORD)((((uintptr_t)(l)) >> 16) & 0xFFFF))
#define MAKELONG(lo, hi) ((LONG)(((WORD)(lo)) | (((DWORD)((WORD)(hi))) << 16)))
#define MAKELPARAM(lo, hi) ((LPARAM)MAKELONG(lo, hi))
#define MAKEINTRESOURCEA(i) ((LPCSTR)(uintptr_t)((WORD)(i)))
#define RGB(r, g, b) ((COLORREF)(((BYTE)(r)) | (((WORD)((BYTE)(g))) << 8) | (((DWORD)(BYTE)(b)) << 16)))
#define GetRValue(c) ((BYTE)(c))
#define GetGValue(c) ((BYTE)((c) >> 8))
#define GetBValue(c) ((BYTE)((c) >> 16))

// ---------------------------------------------------------------- records
struct RECT {
    LONG left, top, right, bottom;
};
typedef RECT* LPRECT;
struct POINT {
    LONG x, y;
};
struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
typedef MSG* LPMSG;
struct WNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
};
struct PAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
    BOOL fRestore;
    BOOL fIncUpdate;
    BYTE rgbReserved[32];
};
struct COPYDATASTRUCT {
    ULONG_PTR dwData;
    DWORD cbData;
    LPVOID lpData;
};
#pragma pack(push, 2)
struct BITMAPFILEHEADER {
    WORD bfType;
    DWORD bfSize;
    WORD bfReserved1;
    WORD bfReserved2;
    DWORD bfOffBits;
};
#pragma pack(pop)
struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
struct RGBQUAD {
    BYTE rgbBlue, rgbGreen, rgbRed, rgbReserved;
};
struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
};
struct SECURITY_ATTRIBUTES;
// Where a lock begins (LockFileEx); the other members of the documented structure are unused.
struct OVERLAPPED {
    ULONG_PTR Internal, InternalHigh;
    DWORD Offset, OffsetHigh;
    HANDLE hEvent;
};
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
typedef OVERLAPPED* LPOVERLAPPED;
static_assert(sizeof(BITMAPFILEHEADER) == 14, "file header is 14 bytes");
static_assert(sizeof(BITMAPINFOHEADER) == 40, "info header is 40 bytes");

// ---------------------------------------------------------------- error codes (errno values)
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND ENOENT
#define ERROR_ACCESS_DENIED EACCES
#define ERROR_ALREADY_EXISTS EEXIST
#define ERROR_INVALID_PARAMETER EINVAL
#define ERROR_INVALID_HANDLE EBADF
#define ERROR_NOT_ENOUGH_MEMORY ENOMEM
#define ERROR_MORE_DATA EOVERFLOW
#define ERROR_INVALID_DATA EBADMSG
#define ERROR_TIMEOUT ETIMEDOUT
#define ERROR_WRITE_PROTECT EROFS
#define ERROR_NO_MORE_FILES ENODATA
#define ERROR_LOCK_VIOLATION EWOULDBLOCK

// ---------------------------------------------------------------- kernel: files
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define PAGE_READONLY 0x02u
#define PAGE_EXECUTE_READWRITE 0x40u
#define FILE_MAP_READ 0x0004u
#define OF_READ 0
#define HFILE_ERROR ((HFILE)-1)

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD creation, DWORD flags,
                   HANDLE template_file);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written, LPOVERLAPPED overlapped);
BOOL CloseHandle(HANDLE object);
// An advisory lock held by this handle until it is unlocked or closed, against the locks of
// other handles (other processes): here always of the whole file, whatever range is given.
// LOCKFILE_FAIL_IMMEDIATELY: a lock held elsewhere fails with ERROR_LOCK_VIOLATION at once.
#define LOCKFILE_FAIL_IMMEDIATELY 0x00000001u
#define LOCKFILE_EXCLUSIVE_LOCK 0x00000002u
BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD bytes_low, DWORD bytes_high, LPOVERLAPPED overlapped);
BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD bytes_low, DWORD bytes_high, LPOVERLAPPED overlapped);
// Low 32 bits of the size; the high 32 bits into *high when given.
DWORD GetFileSize(HANDLE file, LPDWORD high);
// Moves the file position; the distance is high:low as a signed 64-bit value when high is given.
// Returns the new position's low 32 bits (and its high bits into *high), INVALID_SET_FILE_POINTER
// on failure.
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG high, DWORD method);
// Ends the file at the current position: shortens or lengthens it (with zeros).
BOOL SetEndOfFile(HANDLE file);
// Renames; never replaces an existing file (fails with EEXIST).
BOOL MoveFileA(LPCSTR existing, LPCSTR new_name);
// MOVEFILE_REPLACE_EXISTING: an existing file (or link) of the new name is replaced in one
// step; MOVEFILE_WRITE_THROUGH: returns only once the new name is on the disk (folder synced).
#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_WRITE_THROUGH 0x00000008u
BOOL MoveFileExA(LPCSTR existing, LPCSTR new_name, DWORD flags);
BOOL DeleteFileA(LPCSTR name);
// Writes the file's data to the disk (fdatasync) before returning.
BOOL FlushFileBuffers(HANDLE file);
// Our own addition, not of the original API: writes the bytes from offset on (length of them)
// to the disk and waits for them, leaving the file's size and the disk's cache to
// FlushFileBuffers; so a long flush can be done in steps.
BOOL FlushFileRange(HANDLE file, uint64_t offset, uint64_t length);
// Our own addition too: starts writing those bytes to the disk without waiting for them, so
// that the disk works while the file is still being written; FlushFileRange then waits.
BOOL StartFileRangeWrite(HANDLE file, uint64_t offset, uint64_t length);
// Our own addition too: has the file system set aside the blocks of the file's first size bytes
// at once, leaving its size as it is, so that writing them later allocates nothing.
BOOL ReserveFileSpace(HANDLE file, uint64_t size);
// Our own additions too, for a file written by a thread other than the one that opens and closes
// handles (the handle table is that thread's alone): the file's descriptor, valid while its handle
// stays open (-1 with the last error set for no open file), and WriteFile and StartFileRangeWrite
// through it, which any thread may call (the last error set is the calling thread's).
int GetFileDescriptor(HANDLE file);
BOOL WriteDescriptor(int descriptor, LPCVOID buffer, DWORD to_write);
BOOL StartDescriptorRangeWrite(int descriptor, uint64_t offset, uint64_t length);
// Reads to_read bytes through a descriptor from its file position on, or at offset without
// moving that position (any thread, as above): *read holds the bytes read, fewer only at the
// end of the file or after an error.
BOOL ReadDescriptor(int descriptor, LPVOID buffer, DWORD to_read, LPDWORD read);
BOOL ReadDescriptorAt(int descriptor, LPVOID buffer, DWORD to_read, uint64_t offset, LPDWORD read);
// Read-only mapping of a whole file: size 0 maps everything.
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect, DWORD size_high, DWORD size_low,
                          LPCSTR name);
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, size_t bytes);
// Our own addition too: a read-only view of the first bytes of an open descriptor's file, for
// code that holds a descriptor and no handle (any thread may call it); guarded and ended as
// MapViewOfFile's views are.
LPVOID MapDescriptorView(int descriptor, size_t bytes);
// Fails with EIO when the file was cut short while mapped (its lost pages read as zeros).
BOOL UnmapViewOfFile(LPCVOID view);
// Nonzero when the range touches a view whose file was cut short while mapped; any thread may ask.
BOOL IsBadReadPtr(LPCVOID pointer, UINT_PTR bytes);

// What a file handle refers to: the volume and file index together name the file itself,
// whichever of its names or links it was opened by. Times are 100-ns intervals since 1601.
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};
typedef BY_HANDLE_FILE_INFORMATION* LPBY_HANDLE_FILE_INFORMATION;
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information);

HFILE _lopen(LPCSTR path, int mode);
UINT _lread(HFILE file, LPVOID buffer, UINT bytes);
LONG _llseek(HFILE file, LONG offset, int origin);
HFILE _lclose(HFILE file);

// ---------------------------------------------------------------- kernel: process
#define MAX_PATH 260
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
// Returns the length written (without NUL), or the size needed when the buffer is too small.
DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer);
DWORD GetLastError();
void SetLastError(DWORD code);
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define LANG_USER_DEFAULT 0x0400u
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD message_id, DWORD language, LPSTR buffer, DWORD size,
                     void* arguments);
[[noreturn]] void ExitProcess(UINT exit_code);

// INI profile files: "[section]" lines and "key=value" lines; keys and sections match
// without regard to ASCII letter case.
DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR default_value, LPSTR buffer, DWORD size, LPCSTR file);
// Creates the file and the section as needed, keeps everything else, replaces the file atomically.
BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file);

// Folders: a new folder (fails with ERROR_ALREADY_EXISTS when the name exists), and the
// per-user folder for program settings (CSIDL_APPDATA: $XDG_CONFIG_HOME, else ~/.config),
// created when CSIDL_FLAG_CREATE is given. The path has at most MAX_PATH - 1 characters.
typedef long HRESULT;
#define S_OK 0L
#define E_FAIL ((HRESULT)0x80004005L)
#define CSIDL_APPDATA 0x001A
#define CSIDL_FLAG_CREATE 0x8000
BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES security);
HRESULT SHGetFolderPathA(HWND owner, int folder, HANDLE token, DWORD flags, LPSTR path);

// What a name is (links followed): FILE_ATTRIBUTE_DIRECTORY for a folder, else as
// GetFileInformationByHandle says; INVALID_FILE_ATTRIBUTES, with the error, for no such name.
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
DWORD GetFileAttributesA(LPCSTR name);
// The entries of one folder, "." and ".." included, in the file system's order. The pattern
// is the folder's path followed by "/*"; no other pattern is taken (ERROR_INVALID_PARAMETER).
// The end of the listing is ERROR_NO_MORE_FILES; a name too long for cFileName is passed over.
struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
};
HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data);
BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data);
BOOL FindClose(HANDLE find);

// Named mutex across the processes of one user (a lock file in the runtime folder).
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initial_owner, LPCSTR name);
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
BOOL ReleaseMutex(HANDLE mutex);

// ---------------------------------------------------------------- user: windows and messages
#define WM_NULL 0x0000u
#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_MOVE 0x0003u
#define WM_SIZE 0x0005u
#define WM_SETTEXT 0x000Cu
#define WM_PAINT 0x000Fu
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_ERASEBKGND 0x0014u
#define WM_SHOWWINDOW 0x0018u
#define WM_COPYDATA 0x004Au
#define WM_NCCREATE 0x0081u
#define WM_NCDESTROY 0x0082u
#define WM_KEYDOWN 0x0100u
#define WM_KEYUP 0x0101u
#define WM_CHAR 0x0102u
#define WM_SYSKEYDOWN 0x0104u
#define WM_SYSKEYUP 0x0105u
#define WM_TIMER 0x0113u
#define WM_MOUSEMOVE 0x0200u
#define WM_LBUTTONDOWN 0x0201u
#define WM_LBUTTONUP 0x0202u
#define WM_LBUTTONDBLCLK 0x0203u
#define WM_RBUTTONDOWN 0x0204u
#define WM_RBUTTONUP 0x0205u
#define WM_MBUTTONDOWN 0x0207u
#define WM_MBUTTONUP 0x0208u
#define WM_USER 0x0400u

#define MK_LBUTTON 0x0001u
#define MK_RBUTTON 0x0002u
#define MK_SHIFT 0x0004u
#define MK_CONTROL 0x0008u
#define MK_MBUTTON 0x0010u

#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_PRIOR 0x21
#define VK_NEXT 0x22
#define VK_END 0x23
#define VK_HOME 0x24
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28
#define VK_INSERT 0x2D
#define VK_DELETE 0x2E
#define VK_NUMPAD0 0x60  // to VK_NUMPAD9 0x69
#define VK_ADD 0x6B
#define VK_SUBTRACT 0x6D
#define VK_DECIMAL 0x6E
#define VK_F1 0x70
#define VK_OEM_PLUS 0xBB
#define VK_OEM_COMMA 0xBC
#define VK_OEM_MINUS 0xBD
#define VK_OEM_PERIOD 0xBE

#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u

#define WS_OVERLAPPED 0x00000000u
#define WS_MAXIMIZEBOX 0x00010000u
#define WS_MINIMIZEBOX 0x00020000u
#define WS_THICKFRAME 0x00040000u
#define WS_SYSMENU 0x00080000u
#define WS_CAPTION 0x00C00000u
#define WS_VISIBLE 0x10000000u
#define CW_USEDEFAULT ((int)0x80000000)

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5
#define SW_SHOWDEFAULT 10

#define SPI_GETWORKAREA 0x0030u
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CYCAPTION 4
#define SM_CXDLGFRAME 7
#define SM_CYDLGFRAME 8

#define IDI_APPLICATION MAKEINTRESOURCEA(32512)
#define IDC_ARROW MAKEINTRESOURCEA(32512)
#define IDC_CROSS MAKEINTRESOURCEA(32515)

#define MB_OK 0x00000000u
#define MB_ICONERROR 0x00000010u
#define MB_ICONINFORMATION 0x00000040u
#define IDOK 1

ATOM RegisterClassA(const WNDCLASSA* window_class);
HWND CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR title, DWORD style, int x, int y, int width, int height,
                     HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
BOOL ShowWindow(HWND window, int show);
BOOL SetWindowTextA(HWND window, LPCSTR text);
BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint);
BOOL GetClientRect(HWND window, LPRECT rect);
BOOL InvalidateRect(HWND window, const RECT* rect, BOOL erase);
BOOL PeekMessageA(LPMSG msg, HWND window, UINT filter_min, UINT filter_max, UINT remove);
BOOL GetMessageA(LPMSG msg, HWND window, UINT filter_min, UINT filter_max);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageA(const MSG* msg);
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
BOOL PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Within the process: calls the window procedure. To a window of another process found by
// FindWindowA: WM_COPYDATA only, over the hand-off socket, waiting for the receiver's result
// for at most five seconds (then a result other than 0, error ERROR_TIMEOUT).
LRESULT SendMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
void PostQuitMessage(int exit_code);
// Timers of a window: WM_TIMER with the timer's id in wParam, every `elapse` milliseconds
// (at least 10), retrieved when no other message and no paint waits. Only window timers,
// without a timer procedure (proc must be null). A second SetTimer of the same window and id
// restarts that timer. Returns the id, 0 on failure.
typedef void (*TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc);
BOOL KillTimer(HWND window, UINT_PTR id);
// The state of a key as of the key message retrieved last: the high bit (negative) while down.
SHORT GetKeyState(int virtual_key);
// Finds a top-level window by class (title ignored when null): this process's first,
// then a running window of that class of another process of the same user.
HWND FindWindowA(LPCSTR class_name, LPCSTR title);
// The number of the process that made the window (also for a window found in another process);
// the thread's number returned is the process's too. 0 for no window.
DWORD GetWindowThreadProcessId(HWND window, LPDWORD process_id);
// A window's own value (GWLP_USERDATA only; 0 until set): Set returns the value before, Get the
// value now; both give 0 with ERROR_INVALID_HANDLE for no window of this process, and
// ERROR_INVALID_PARAMETER for another index.
#define GWLP_USERDATA (-21)
LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrA(HWND window, int index);
BOOL SystemParametersInfoA(UINT action, UINT uparam, LPVOID pvparam, UINT winini);
int GetSystemMetrics(int index);
HICON LoadIconA(HINSTANCE instance, LPCSTR name);
HCURSOR LoadCursorA(HINSTANCE instance, LPCSTR name);
// Shows a modal box with one OK button (Return and Escape close it); other windows keep
// receiving messages where the display allows it. Without a display the text goes to
// standard error. Returns IDOK.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
// Lowers ASCII letters only (UTF-8: a byte above 0x7F is no letter). Returns the count processed.
DWORD CharLowerBuffA(LPSTR text, DWORD length);

// ---------------------------------------------------------------- gdi: drawing on the framebuffer
#define HALFTONE 4
#define COLORONCOLOR 3
#define SRCCOPY 0x00CC0020u
#define PATCOPY 0x00F00021u
#define DIB_RGB_COLORS 0u
#define BI_RGB 0u
#define GDI_ERROR 0xFFFFFFFFu
#define COLOR_WINDOW 5
#define COLOR_WINDOWTEXT 8
#define COLOR_BTNFACE 15
#define DT_TOP 0x00000000u
#define DT_LEFT 0x00000000u
#define DT_CENTER 0x00000001u
#define DT_RIGHT 0x00000002u
#define DT_VCENTER 0x00000004u
#define DT_BOTTOM 0x00000008u
#define DT_WORDBREAK 0x00000010u
#define DT_SINGLELINE 0x00000020u
#define DT_CALCRECT 0x00000400u
#define DT_NOPREFIX 0x00000800u

HDC BeginPaint(HWND window, PAINTSTRUCT* paint);
BOOL EndPaint(HWND window, const PAINTSTRUCT* paint);
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);
// Returns the previous mode, 0 on failure.
int SetStretchBltMode(HDC dc, int mode);
BOOL SetBrushOrgEx(HDC dc, int x, int y, POINT* previous);
// Bottom-up 24-bit DIBs. HALFTONE averages the source area under each destination pixel.
// Returns the number of scan lines copied, GDI_ERROR (as int) on failure.
int StretchDIBits(HDC dc, int dest_x, int dest_y, int dest_width, int dest_height, int src_x, int src_y, int src_width,
                  int src_height, const void* bits, const BITMAPINFO* info, UINT usage, DWORD rop);
int SetDIBitsToDevice(HDC dc, int dest_x, int dest_y, DWORD width, DWORD height, int src_x, int src_y, UINT start_scan,
                      UINT scan_lines, const void* bits, const BITMAPINFO* info, UINT usage);
int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
HBRUSH CreateSolidBrush(COLORREF color);
// The program's one face at another size: only the height counts, in pixels per em (its
// absolute value; 0 for the default size); every other argument is ignored. Selected into a
// device context, DrawTextA uses it until another font is selected.
HFONT CreateFontA(int height, int width, int escapement, int orientation, int weight, DWORD italic, DWORD underline,
                  DWORD strike_out, DWORD charset, DWORD out_precision, DWORD clip_precision, DWORD quality,
                  DWORD pitch_and_family, LPCSTR face);
// Brushes and fonts; the previous object of the same kind is returned.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
BOOL DeleteObject(HGDIOBJ object);
BOOL PatBlt(HDC dc, int x, int y, int width, int height, DWORD rop);
// Returns the height of the text drawn, 0 on failure.
int DrawTextA(HDC dc, LPCSTR text, int count, LPRECT rect, UINT format);

// ---------------------------------------------------------------- registry (HKEY_CLASSES_ROOT)
#define HKEY_CLASSES_ROOT ((HKEY)(uintptr_t)0x80000000u)
#define REG_SZ 1u
// Sets the default value of key (created as needed, '\\' separates key names).
LONG RegSetValueA(HKEY root, LPCSTR key, DWORD type, LPCSTR data, DWORD length);
// Reads the default value; *size is the buffer size in, the bytes stored (NUL included) out.
// ERROR_MORE_DATA when the value with its NUL does not fit.
LONG RegQueryValueA(HKEY root, LPCSTR key, LPSTR data, LONG* size);
// Not of the API: the desktop entry that an installation of `program` brought (file managers
// offer it through that one, so a shell verb set for it writes no user entry of its own). Its
// path's length when one is found and the path with its NUL fits in size bytes, else 0.
DWORD platform_installed_desktop_entry(LPCSTR program, LPSTR path, DWORD size);
