/*
 * Wraps one Tcl interpreter with Tk behind counted values, C++ callbacks and calls that throw on
 * error. Text becomes an Obj in Tcl's internal form, Interp::call evaluates a vector of them as
 * one command, and the widget helpers build their words and go through it. In the other direction
 * CommandSet::add registers a C++ function under a generated name, and run_command hands it Tcl's
 * arguments. tcl_startup must run before Interp::create, and a CommandSet must go before its
 * Interp, because its destructor still uses the interpreter.
 */
#include "ui/tcl.h"

#include <tk.h>

#include <exception>

#include "ui/tables.h"

namespace ui {
namespace {

Tcl_Encoding utf8_encoding() {
  // Encodings are process-wide in Tcl; this one is never freed.
  static Tcl_Encoding enc = Tcl_GetEncoding(nullptr, "utf-8");
  return enc;
}

// Heap record handed to Tcl as a command's client data. Once registered it belongs to the Tcl
// command, not to the CommandSet.
struct Command {
  CommandFn fn;
};

void free_command(char* data) { delete reinterpret_cast<Command*>(data); }

void delete_command(ClientData data) {
  // Deferred: the command may be deleted while it runs.
  Tcl_EventuallyFree(data, free_command);
}

// An exception must not unwind through Tcl's C frames, so each one becomes a result text with
// TCL_ERROR.
int run_command(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* cmd = static_cast<Command*>(data);
  // Keeps the record alive if fn deletes its own command; the matching Tcl_Release then lets the
  // deferred free happen.
  Tcl_Preserve(data);
  int code = TCL_OK;
  try {
    Words args;
    args.reserve(objc > 0 ? objc - 1 : 0);
    // objv[0] is the command's own name, so objc 3 gives two arguments.
    for (int i = 1; i < objc; ++i) args.push_back(Obj::borrow(objv[i]));
    Obj result = cmd->fn(args);
    Tcl_SetObjResult(interp, result.get());
  } catch (const std::exception& e) {
    Tcl_SetObjResult(interp, Obj(e.what()).get());
    code = TCL_ERROR;
  } catch (...) {
    Tcl_SetObjResult(interp, Obj("unknown error in a callback").get());
    code = TCL_ERROR;
  }
  Tcl_Release(data);
  return code;
}

}  // namespace

void tcl_startup(const char* argv0) { Tcl_FindExecutable(argv0); }

// The length is passed along, so the view needs no terminator. The DString owns the converted
// bytes until it is freed, hence the copy.
std::string to_tcl_utf(std::string_view utf8) {
  Tcl_DString ds;
  Tcl_ExternalToUtfDString(utf8_encoding(), utf8.data(), static_cast<int>(utf8.size()), &ds);
  std::string out(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
  Tcl_DStringFree(&ds);
  return out;
}

std::string from_tcl_utf(std::string_view tcl) {
  Tcl_DString ds;
  Tcl_UtfToExternalDString(utf8_encoding(), tcl.data(), static_cast<int>(tcl.size()), &ds);
  std::string out(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
  Tcl_DStringFree(&ds);
  return out;
}

// A new Tcl value starts with a count of zero, so this makes the Obj its only owner; for a value
// already in use it adds one more reference.
Obj::Obj(Tcl_Obj* fresh) : obj_(fresh) { Tcl_IncrRefCount(obj_); }
Obj::Obj() : Obj(Tcl_NewObj()) {}
Obj::Obj(const char* utf8) : Obj(std::string_view(utf8)) {}
Obj::Obj(const std::string& utf8) : Obj(std::string_view(utf8)) {}
Obj::Obj(std::string_view utf8) : obj_(nullptr) {
  const std::string t = to_tcl_utf(utf8);
  obj_ = Tcl_NewStringObj(t.data(), static_cast<int>(t.size()));
  Tcl_IncrRefCount(obj_);
}
Obj::Obj(int v) : Obj(Tcl_NewIntObj(v)) {}
Obj::Obj(long long v) : Obj(Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(v))) {}
Obj::Obj(double v) : Obj(Tcl_NewDoubleObj(v)) {}

Obj Obj::list(const std::vector<Obj>& items) {
  std::vector<Tcl_Obj*> raw;
  raw.reserve(items.size());
  for (const Obj& o : items) raw.push_back(o.get());
  // The list takes its own references to the elements, so raw can go out of scope.
  return Obj(Tcl_NewListObj(static_cast<int>(raw.size()), raw.data()));
}

Obj Obj::borrow(Tcl_Obj* obj) { return Obj(obj); }

Obj::Obj(const Obj& other) : obj_(other.obj_) { Tcl_IncrRefCount(obj_); }
// The moved-from Obj holds null: it may only be destroyed or assigned to.
Obj::Obj(Obj&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
// Taking other by value serves both copy and move; the old reference is dropped when other dies.
Obj& Obj::operator=(Obj other) noexcept {
  std::swap(obj_, other.obj_);
  return *this;
}
Obj::~Obj() {
  if (obj_) Tcl_DecrRefCount(obj_);
}

std::string Obj::str() const {
  int len = 0;
  const char* s = Tcl_GetStringFromObj(obj_, &len);
  return from_tcl_utf(std::string_view(s, static_cast<std::size_t>(len)));
}

std::vector<Obj> Obj::elements(Tcl_Interp* interp) const {
  int n = 0;
  Tcl_Obj** items = nullptr;
  if (Tcl_ListObjGetElements(interp, obj_, &n, &items) != TCL_OK) {
    throw TclError(interp ? Obj::borrow(Tcl_GetObjResult(interp)).str() : "not a list");
  }
  // The items array belongs to the list value, so each element gets its own reference before being
  // returned.
  std::vector<Obj> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) out.push_back(Obj::borrow(items[i]));
  return out;
}

CommandSet::~CommandSet() {
  for (Tcl_Command t : tokens_) Tcl_DeleteCommandFromToken(tk_.raw(), t);
}

std::string CommandSet::add(CommandFn fn) {
  const std::string name = tk_.unique_name("cb");
  auto cmd = std::make_unique<Command>(Command{std::move(fn)});
  const std::string tname = to_tcl_utf(name);
  Tcl_Command token = Tcl_CreateObjCommand(tk_.raw(), tname.c_str(), run_command, cmd.get(), delete_command);
  // Ownership passes only after Tcl has the pointer; from here delete_command frees it.
  cmd.release();
  tokens_.push_back(token);
  return name;
}

std::unique_ptr<Interp> Interp::create(std::string& error, const char* app_name) {
  Tcl_Interp* interp = Tcl_CreateInterp();
  // Tk names its application, and the main window's WM_CLASS, after argv0; unset, both are "tk".
  Tcl_SetVar2(interp, "argv0", nullptr, to_tcl_utf(app_name).c_str(), TCL_GLOBAL_ONLY);
  if (Tcl_Init(interp) != TCL_OK || Tk_Init(interp) != TCL_OK) {
    // The message lives in the interpreter, so it is copied before the deletion.
    error = from_tcl_utf(Tcl_GetStringResult(interp));
    Tcl_DeleteInterp(interp);
    return nullptr;
  }
  return std::unique_ptr<Interp>(new Interp(interp));
}

Interp::~Interp() {
  // The widgets go while the interpreter still works, and try_call keeps a failure from escaping
  // the destructor.
  if (Tk_MainWindow(interp_) != nullptr) try_call({"destroy", "."});
  Tcl_DeleteInterp(interp_);
}

Obj Interp::call(const Words& words) {
  std::vector<Tcl_Obj*> objv;
  objv.reserve(words.size());
  for (const Obj& w : words) objv.push_back(w.get());
  // The command may delete the interpreter; this keeps its memory valid until the result has been
  // taken.
  Tcl_Preserve(interp_);
  const int code = Tcl_EvalObjv(interp_, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
  Obj result = Obj::borrow(Tcl_GetObjResult(interp_));
  Tcl_Release(interp_);
  // Only TCL_ERROR throws; another code, such as that of a break, returns its result normally.
  if (code == TCL_ERROR) throw TclError(result.str());
  return result;
}

bool Interp::try_call(const Words& words) noexcept {
  try {
    call(words);
    return true;
  } catch (...) {
    return false;
  }
}

void Interp::create(const std::string& kind, const std::string& path, const Words& options) {
  Words w{kind, path};
  w.insert(w.end(), options.begin(), options.end());
  call(w);
}

void Interp::configure(const std::string& path, const Words& options) {
  Words w{path, "configure"};
  w.insert(w.end(), options.begin(), options.end());
  call(w);
}

std::string Interp::cget(const std::string& path, const std::string& option) {
  return call({path, "cget", option}).str();
}

void Interp::pack(const std::string& path, const Words& options) {
  Words w{"pack", path};
  w.insert(w.end(), options.begin(), options.end());
  call(w);
}

void Interp::place(const std::string& path, const Words& options) {
  Words w{"place", path};
  w.insert(w.end(), options.begin(), options.end());
  call(w);
}

void Interp::bind(const std::string& path, const std::string& event, const std::string& script) {
  call({"bind", path, event, script});
}

Obj Interp::invoke(const std::string& path) { return call({path, "invoke"}); }

bool Interp::exists(const std::string& path) { return call({"winfo", "exists", path}).str() == "1"; }

void Interp::set_var(const std::string& name, const Obj& value) {
  // TCL_LEAVE_ERR_MSG puts the reason into the interpreter's result, from which the exception text
  // is read.
  if (Tcl_ObjSetVar2(interp_, Obj(name).get(), nullptr, value.get(), TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG) == nullptr) {
    throw TclError(Obj::borrow(Tcl_GetObjResult(interp_)).str());
  }
}

std::string Interp::get_var(const std::string& name) {
  Tcl_Obj* v = Tcl_ObjGetVar2(interp_, Obj(name).get(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
  if (v == nullptr) throw TclError(Obj::borrow(Tcl_GetObjResult(interp_)).str());
  return Obj::borrow(v).str();
}

std::string Interp::unique_name(const std::string& stem) {
  // The first name creates the namespace. The counter is shared by all stems, so "cb" and then
  // "var" give ::ddstool::cb1 and ::ddstool::var2.
  if (serial_ == 0) call({"namespace", "eval", "::ddstool", ""});
  return "::ddstool::" + stem + std::to_string(++serial_);
}

Obj font(const FontSpec& f) {
  Words parts{f.family, f.size};
  // The weight is left out when empty: FONT gives two elements, while FONT_T gives three, ending
  // in 13 and bold.
  if (!f.weight.empty()) parts.push_back(f.weight);
  return Obj::list(parts);
}

}  // namespace ui
