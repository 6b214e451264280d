// The module's coroutine type and the two drivers of an operation: blocking (run to the end in the
// caller's thread) and asynchronous (resumed by the caller's asyncio task, delegating every wait to a
// Python awaitable such as a future).
#include <algorithm>
#include <memory>

#include "module/function.h"
#include "module/op.h"
#include "module/gil.h"

namespace vz {

void set_python_error_from_current() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::cast_error&) {
        // Native code could not take a value as the type it needs: one that the caller gave, or that a
        // script's override returned, past every check. That is the caller's error, not the library's.
        PyErr_SetString(PyExc_TypeError,
                         "a value given to this call, or returned to it by an override, is of a type or size "
                         "that it cannot use");
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        rethrow_thread_exit();
        PyErr_SetString(PyExc_RuntimeError, "unknown native error");
    }
}

namespace {

enum class CoroState : unsigned char { Created, Started, Done };

struct CoroObject {
    PyObject_HEAD
    std::unique_ptr<Call> call;
    std::unique_ptr<Op> op;
    PyObject* name;
    PyObject* qualname;
    CoroState state;
    bool running;
    PyObject* weakrefs;
};

PyTypeObject CoroType = empty_static_type();

PyObject* take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb && v) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    return v;
#endif
}

void raise_exception(PyObject* exc) {  // steals nothing
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
}

enum class SendResult { Yield, Return, Error };

// One step of an iterator: send a value or throw an exception into it. The iterator may be a script's
// coroutine (an override's `_async` form awaited through `self`), so the step runs in_script, and holds
// nothing with a destructor.
SendResult delegate_step_in_script(PyObject* it, PyObject* value, PyObject* exc, PyObject** out) {
    *out = nullptr;
    if (exc) {
        PyObject* meth = PyObject_GetAttrString(it, "throw");
        if (!meth) {
            PyErr_Clear();
            raise_exception(exc);
            return SendResult::Error;
        }
        PyObject* r = PyObject_CallOneArg(meth, exc);
        Py_DECREF(meth);
        if (r) {
            *out = r;
            return SendResult::Yield;
        }
    } else {
#if PY_VERSION_HEX >= 0x030A0000
        PySendResult sr = PyIter_Send(it, value ? value : Py_None, out);
        if (sr == PYGEN_NEXT) return SendResult::Yield;
        if (sr == PYGEN_RETURN) return SendResult::Return;
        return SendResult::Error;
#else
        PyObject* r = (value == nullptr || value == Py_None) ? Py_TYPE(it)->tp_iternext(it)
                                                             : PyObject_CallMethod(it, "send", "O", value);
        if (r) {
            *out = r;
            return SendResult::Yield;
        }
        if (!PyErr_Occurred()) {
            Py_INCREF(Py_None);
            *out = Py_None;
            return SendResult::Return;
        }
#endif
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject* e = take_exception();
        PyObject* v = PyObject_GetAttrString(e, "value");
        Py_DECREF(e);
        *out = v ? v : (Py_INCREF(Py_None), Py_None);
        return SendResult::Return;
    }
    return SendResult::Error;
}

SendResult delegate_step(PyObject* it, PyObject* value, PyObject* exc, PyObject** out) {
    return in_script([&] { return delegate_step_in_script(it, value, exc, out); });
}

// The call whose op runs on this thread now, for the state its frame makes (FrameRefs).
thread_local Call* t_stepping = nullptr;

// Runs an op's frame until it suspends, with `call` as the call being stepped (nested steps restore
// the outer one).
void resume_in(Call* call, std::coroutine_handle<> h) {
    Call* outer = std::exchange(t_stepping, call);
    struct Restore {
        Call* outer;
        ~Restore() { t_stepping = outer; }
    } restore{outer};
    h.resume();
}

void finish_op(CoroObject* c) {
    c->state = CoroState::Done;
    c->op.reset();
    c->call.reset();
}

// Runs the coroutine until it yields (returns the yielded object) or ends (returns nullptr with
// StopIteration or the operation's error set).
PyObject* coro_step(CoroObject* c, PyObject* value, PyObject* exc) {
    InLibrary in;
    if (c->state == CoroState::Done) {
        if (exc) {
            raise_exception(exc);
            return nullptr;
        }
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return nullptr;
    }
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (c->state == CoroState::Created) {
        if (exc) {
            finish_op(c);
            raise_exception(exc);
            return nullptr;
        }
        if (value && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return nullptr;
        }
    }
    c->running = true;
    Call& call = *c->call;
    PyObject* send_value = value;
    PyObject* throw_exc = exc;
    for (;;) {
        if (call.delegate) {
            PyObject* out = nullptr;
            SendResult r = delegate_step(call.delegate, send_value, throw_exc, &out);
            throw_exc = nullptr;
            if (r == SendResult::Yield) {
                c->running = false;
                return out;
            }
            Py_CLEAR(call.delegate);
            if (r == SendResult::Return) {
                Py_XSETREF(call.resume_value, out);
            } else {
                call.resume_failed = true;
                Py_XSETREF(call.resume_error, take_exception());
            }
        } else if (throw_exc) {
            call.resume_failed = true;
            Py_INCREF(throw_exc);
            Py_XSETREF(call.resume_error, throw_exc);
            throw_exc = nullptr;
        }
        bool first = c->state == CoroState::Created;
        c->state = CoroState::Started;
        if (first || !call.resume_point) {
            resume_in(&call, c->op->h);
        } else {
            resume_in(&call, std::exchange(call.resume_point, {}));
        }
        if (c->op->h.done()) {
            auto& promise = c->op->h.promise();
            PyObject* result = nullptr;
            if (promise.error) {
                try {
                    std::rethrow_exception(promise.error);
                } catch (...) {
                    set_python_error_from_current();
                }
            } else {
                result = promise.result ? promise.result : Py_None;
                Py_INCREF(result);
            }
            finish_op(c);
            c->running = false;
            if (result) {
                PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, result);
                Py_DECREF(result);
                if (stop) {
                    PyErr_SetObject(PyExc_StopIteration, stop);
                    Py_DECREF(stop);
                }
            }
            return nullptr;
        }
        send_value = Py_None;
    }
}

PyObject* coro_send(PyObject* self, PyObject* value) { return coro_step(reinterpret_cast<CoroObject*>(self), value, nullptr); }

PyObject* coro_iternext(PyObject* self) { return coro_step(reinterpret_cast<CoroObject*>(self), Py_None, nullptr); }

PyObject* make_exception(PyObject* const* args, Py_ssize_t nargs) {
    // throw(exc) or the old form throw(type[, value[, tb]])
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument");
        return nullptr;
    }
    PyObject* typ = args[0];
    if (PyExceptionInstance_Check(typ)) {
        Py_INCREF(typ);
        return typ;
    }
    if (PyExceptionClass_Check(typ)) {
        PyObject* val = nargs > 1 && args[1] != Py_None ? args[1] : nullptr;
        if (val && PyExceptionInstance_Check(val)) {
            Py_INCREF(val);
            return val;
        }
        return val ? PyObject_CallOneArg(typ, val) : PyObject_CallNoArgs(typ);
    }
    PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
    return nullptr;
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* exc = make_exception(args, nargs);
    if (!exc) return nullptr;
    PyObject* r = coro_step(reinterpret_cast<CoroObject*>(self), nullptr, exc);
    Py_DECREF(exc);
    return r;
}

PyObject* coro_close(PyObject* self, PyObject*) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    if (c->state == CoroState::Created) {
        finish_op(c);
        Py_RETURN_NONE;
    }
    if (c->state == CoroState::Done) Py_RETURN_NONE;
    PyObject* exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exc) return nullptr;
    PyObject* r = coro_step(c, nullptr, exc);
    Py_DECREF(exc);
    if (r) {
        Py_DECREF(r);
        finish_op(c);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

PyObject* coro_await(PyObject* self) {
    Py_INCREF(self);
    return self;
}

#if PY_VERSION_HEX >= 0x030A0000
PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    PyObject* r = coro_step(reinterpret_cast<CoroObject*>(self), arg, nullptr);
    if (r) {
        *result = r;
        return PYGEN_NEXT;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject* e = take_exception();
        PyObject* v = PyObject_GetAttrString(e, "value");
        Py_DECREF(e);
        *result = v;
        return v ? PYGEN_RETURN : PYGEN_ERROR;
    }
    *result = nullptr;
    return PYGEN_ERROR;
}
#endif

void coro_finalize(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (c->state == CoroState::Created && c->qualname) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", c->qualname) < 0)
            PyErr_WriteUnraisable(self);
        finish_op(c);
    } else if (c->state == CoroState::Started) {
        PyObject* r = coro_close(self, nullptr);
        if (!r) PyErr_WriteUnraisable(self);
        Py_XDECREF(r);
    }
    PyErr_Restore(t, v, tb);
}

// What a pending coroutine holds (its arguments, self among them, the awaitable it waits on, and what
// its frame's waits hold: FrameRefs) is shown to the cycle collector, so an object that keeps one of
// its own coroutines can be collected, and so can a task that waits in a closed loop, with the loop.
// Other references held in locals of the native frame are not visible; they only keep their objects
// alive.
int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    if (Call* call = c->call.get()) {
        const Args& a = call->args;
        if (a.owned) {
            for (PyObject* p : a.v) Py_VISIT(p);
            Py_VISIT(a.func);
        }
        Py_VISIT(a.varargs);
        Py_VISIT(a.varkw);
        Py_VISIT(call->delegate);
        Py_VISIT(call->resume_value);
        Py_VISIT(call->resume_error);
        for (const FrameRefs* r : call->frame_refs)
            if (int e = r->traverse(visit, arg)) return e;
    }
    return 0;
}

// The collector finalizes (closes) a coroutine before it clears it: its frame has unwound, each wait
// letting go of what it held (and of the receiving thread's hooks) on its way out, so what is left here
// has ended or never started; dropping its frame and call breaks the cycle.
int coro_clear(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    if (!c->running) finish_op(c);
    return 0;
}

void coro_dealloc(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
    PyObject_GC_UnTrack(self);
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    c->op.reset();
    c->call.reset();
    c->op.~unique_ptr();
    c->call.~unique_ptr();
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    Py_TYPE(self)->tp_free(self);
}

PyObject* coro_get_name(PyObject* self, void*) {
    PyObject* n = reinterpret_cast<CoroObject*>(self)->name;
    Py_INCREF(n);
    return n;
}
PyObject* coro_get_qualname(PyObject* self, void*) {
    PyObject* n = reinterpret_cast<CoroObject*>(self)->qualname;
    Py_INCREF(n);
    return n;
}
PyObject* coro_get_running(PyObject* self, void*) { return PyBool_FromLong(reinterpret_cast<CoroObject*>(self)->running); }
PyObject* coro_get_await(PyObject* self, void*) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    PyObject* d = c->call ? c->call->delegate : nullptr;
    if (!d) Py_RETURN_NONE;
    Py_INCREF(d);
    return d;
}
PyObject* coro_get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyGetSetDef coro_getset[] = {
    {"__name__", coro_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", coro_get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
    {"cr_frame", coro_get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL, nullptr},
    {"close", coro_close, METH_NOARGS, nullptr},
    {"__await__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_await)), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods coro_async = {
    coro_await, nullptr, nullptr,
#if PY_VERSION_HEX >= 0x030A0000
    coro_am_send,
#endif
};

PyObject* coro_repr(PyObject* self) {
    return PyUnicode_FromFormat("<vozid coroutine %U at %p>", reinterpret_cast<CoroObject*>(self)->qualname, self);
}

void init_coroutine_type() {
    if (CoroType.tp_flags & Py_TPFLAGS_READY) return;
    CoroType.tp_name = "vozid.coroutine";
    CoroType.tp_basicsize = sizeof(CoroObject);
    CoroType.tp_dealloc = coro_dealloc;
    CoroType.tp_finalize = coro_finalize;
    CoroType.tp_repr = coro_repr;
    CoroType.tp_as_async = &coro_async;
    CoroType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    CoroType.tp_traverse = coro_traverse;
    CoroType.tp_clear = coro_clear;
    CoroType.tp_free = PyObject_GC_Del;
    CoroType.tp_iter = PyObject_SelfIter;
    CoroType.tp_iternext = coro_iternext;
    CoroType.tp_methods = coro_methods;
    CoroType.tp_getset = coro_getset;
    CoroType.tp_weaklistoffset = offsetof(CoroObject, weakrefs);
    if (PyType_Ready(&CoroType) < 0) throw py::error_already_set();
}

}  // namespace

PyObject* coroutine_type() {
    init_coroutine_type();
    return reinterpret_cast<PyObject*>(&CoroType);
}

py::object make_coroutine(OpBody op, Args&& args, PyObject* name, PyObject* qualname) {
    init_coroutine_type();
    auto* c = PyObject_GC_New(CoroObject, &CoroType);
    if (!c) throw py::error_already_set();
    new (&c->call) std::unique_ptr<Call>();
    new (&c->op) std::unique_ptr<Op>();
    c->name = name;
    c->qualname = qualname;
    Py_INCREF(name);
    Py_INCREF(qualname);
    c->state = CoroState::Created;
    c->running = false;
    c->weakrefs = nullptr;
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(c));
    args.take_ownership();
    c->call = std::make_unique<Call>();
    c->call->args = std::move(args);
    c->call->async = true;
    c->op = std::make_unique<Op>(op(*c->call));
    PyObject_GC_Track(c);
    return result;
}

py::object run_blocking(OpBody op, Args&& args) {
    Call call;
    call.args = std::move(args);
    call.async = false;
    Op o = op(call);
    // Run from an async op's step (a script's override), it is no part of that op's frame.
    resume_in(nullptr, o.h);
    if (!o.h.done()) throw std::runtime_error("an operation waited asynchronously in its blocking form");
    auto& promise = o.h.promise();
    if (promise.error) std::rethrow_exception(promise.error);
    if (!promise.result) return py::none();
    return py::reinterpret_borrow<py::object>(promise.result);
}

// ---- Call ---------------------------------------------------------------------------------------

Call* Call::stepping() { return t_stepping; }

void FrameRefs::enter_frame() {
    leave_frame();
    m_call = Call::stepping();
    if (m_call) m_call->frame_refs.push_back(this);
}

void FrameRefs::leave_frame() {
    if (!m_call) return;
    auto& v = m_call->frame_refs;
    v.erase(std::find(v.begin(), v.end(), this));
    m_call = nullptr;
}

Call::~Call() {
    // A frame ends before its call; what it left entered is no longer shown.
    for (FrameRefs* r : frame_refs) r->m_call = nullptr;
    Py_XDECREF(delegate);
    Py_XDECREF(resume_value);
    Py_XDECREF(resume_error);
}

bool Call::AwaitPy::await_suspend(std::coroutine_handle<> h) {
    PyObject* o = awaitable.ptr();
    PyObject* it = nullptr;
    if (Py_TYPE(o) == &CoroType) {
        Py_INCREF(o);
        it = o;
    } else if (Py_TYPE(o)->tp_as_async && Py_TYPE(o)->tp_as_async->am_await) {
        it = Py_TYPE(o)->tp_as_async->am_await(o);
    } else {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(o)->tp_name);
    }
    if (!it) {
        // The await itself failed: do not suspend; await_resume raises the error.
        c.resume_failed = true;
        Py_XSETREF(c.resume_error, take_exception());
        return false;
    }
    Py_XSETREF(c.delegate, it);
    c.resume_point = h;
    awaitable = py::object();
    return true;
}

py::object Call::AwaitPy::await_resume() {
    if (c.resume_failed) {
        c.resume_failed = false;
        PyObject* e = c.resume_error;
        c.resume_error = nullptr;
        if (e) {
            raise_exception(e);
            Py_DECREF(e);
        } else if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_RuntimeError, "await failed");
        }
        throw py::error_already_set();
    }
    PyObject* v = c.resume_value;
    c.resume_value = nullptr;
    if (!v) return py::none();
    return py::reinterpret_steal<py::object>(v);
}

Call::CallSelf Call::call(const char* name, py::tuple args, py::dict kwargs, bool hand_timeout) {
    CallSelf cs{*this, {}, {}};
    py::object method;
    if (async) {
        method = self().attr((std::string(name) + "_async").c_str());
    } else {
        if (hand_timeout && !kwargs.contains("timeout")) {
            py::object t = timeout();
            if (!t.is_none()) kwargs["timeout"] = t;
        }
        method = self().attr(name);
    }
    // A script's override may run for as long as it likes (see call_script).
    py::object r = py::reinterpret_steal<py::object>(call_script(method.ptr(), args.ptr(), kwargs.ptr()));
    if (!r) throw py::error_already_set();
    (async ? cs.awaitable : cs.result) = std::move(r);
    return cs;
}

}  // namespace vz
