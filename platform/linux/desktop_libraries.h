// Linux only: the desktop's libraries (GIO and GLib for the session bus, xcb for the X11 display),
// loaded when the tray or a window lookup first needs them rather than at the hub's start, so
// that a hub a client starts only to probe it, or one on a machine without a desktop session,
// never maps them (they are most of what a hub's start costs and of what an idle hub keeps).
//
// A unit of platform/linux/ that calls them includes their headers first and this header last:
// each call of theirs then goes through the function loaded. No such call may run before Loaded()
// has answered true; the units check it at their entry points (the bus, the display).
#pragma once

namespace platform::linux_desktop {

// Loads the libraries on first use, once per process; false when they cannot be loaded. Any thread.
bool Loaded();
// A function of the loaded libraries; a missing one ends the process with a message, as a
// missing symbol at start would.
void* Symbol(const char* name);

}  // namespace platform::linux_desktop

// Turns a function's name into a pointer to the library's function, found by Symbol() when control
// first reaches that place. decltype takes the type from the header's declaration without
// referring to the function at link time, so the compiler still checks the arguments. Each place
// of use has its own lambda and its own static, looked up once and initialised thread-safely. The
// inner name is not expanded again, because a macro is not replaced within its own expansion; so
// ::g_free and the text "g_free" both come out right. The result is a value: call it or pass it as
// a callback, but &g_free does not compile.
#define HUB_DESKTOP_FUNCTION(name)                                                                        \
  ([]() {                                                                                                 \
    static const auto loaded = reinterpret_cast<decltype(&::name)>(::platform::linux_desktop::Symbol(#name)); \
    return loaded;                                                                                        \
  }())

// Every function of theirs that the hub calls; a name the headers made a macro of is redefined.
#undef g_bus_unwatch_name
// The macros take no parameters, so they replace the bare name wherever it stands, also when it is
// only passed on. That is why the library headers come first: a declaration read after this line
// would be rewritten too. A function without a pair here still compiles, but as a direct reference
// left to the linker.
#define g_bus_unwatch_name HUB_DESKTOP_FUNCTION(g_bus_unwatch_name)
#undef g_bus_watch_name_on_connection
#define g_bus_watch_name_on_connection HUB_DESKTOP_FUNCTION(g_bus_watch_name_on_connection)
#undef g_cancellable_cancel
#define g_cancellable_cancel HUB_DESKTOP_FUNCTION(g_cancellable_cancel)
#undef g_cancellable_is_cancelled
#define g_cancellable_is_cancelled HUB_DESKTOP_FUNCTION(g_cancellable_is_cancelled)
#undef g_cancellable_new
#define g_cancellable_new HUB_DESKTOP_FUNCTION(g_cancellable_new)
#undef g_dbus_address_escape_value
#define g_dbus_address_escape_value HUB_DESKTOP_FUNCTION(g_dbus_address_escape_value)
#undef g_dbus_connection_call
#define g_dbus_connection_call HUB_DESKTOP_FUNCTION(g_dbus_connection_call)
#undef g_dbus_connection_call_finish
// Belongs in the callback of g_dbus_connection_call, once per call: it hands over the reply, which
// the caller must unref, or null with the error set.
#define g_dbus_connection_call_finish HUB_DESKTOP_FUNCTION(g_dbus_connection_call_finish)
#undef g_dbus_connection_call_sync
#define g_dbus_connection_call_sync HUB_DESKTOP_FUNCTION(g_dbus_connection_call_sync)
#undef g_dbus_connection_close
#define g_dbus_connection_close HUB_DESKTOP_FUNCTION(g_dbus_connection_close)
#undef g_dbus_connection_close_sync
#define g_dbus_connection_close_sync HUB_DESKTOP_FUNCTION(g_dbus_connection_close_sync)
#undef g_dbus_connection_emit_signal
#define g_dbus_connection_emit_signal HUB_DESKTOP_FUNCTION(g_dbus_connection_emit_signal)
#undef g_dbus_connection_flush
#define g_dbus_connection_flush HUB_DESKTOP_FUNCTION(g_dbus_connection_flush)
#undef g_dbus_connection_get_type
// Seldom written out in a unit: the cast macro G_DBUS_CONNECTION() expands to this and to
// g_type_check_instance_cast at the place of use, so both need an entry.
#define g_dbus_connection_get_type HUB_DESKTOP_FUNCTION(g_dbus_connection_get_type)
#undef g_dbus_connection_is_closed
#define g_dbus_connection_is_closed HUB_DESKTOP_FUNCTION(g_dbus_connection_is_closed)
#undef g_dbus_connection_new_for_address
#define g_dbus_connection_new_for_address HUB_DESKTOP_FUNCTION(g_dbus_connection_new_for_address)
#undef g_dbus_connection_new_for_address_finish
#define g_dbus_connection_new_for_address_finish HUB_DESKTOP_FUNCTION(g_dbus_connection_new_for_address_finish)
#undef g_dbus_connection_register_object
#define g_dbus_connection_register_object HUB_DESKTOP_FUNCTION(g_dbus_connection_register_object)
#undef g_dbus_connection_set_exit_on_close
// With TRUE, GIO raises SIGTERM when the bus goes away, so the value passed decides whether the
// process outlives its bus.
#define g_dbus_connection_set_exit_on_close HUB_DESKTOP_FUNCTION(g_dbus_connection_set_exit_on_close)
#undef g_dbus_connection_unregister_object
#define g_dbus_connection_unregister_object HUB_DESKTOP_FUNCTION(g_dbus_connection_unregister_object)
#undef g_dbus_error_quark
// What the error domain G_DBUS_ERROR expands to.
#define g_dbus_error_quark HUB_DESKTOP_FUNCTION(g_dbus_error_quark)
#undef g_dbus_method_invocation_return_dbus_error
#define g_dbus_method_invocation_return_dbus_error HUB_DESKTOP_FUNCTION(g_dbus_method_invocation_return_dbus_error)
#undef g_dbus_method_invocation_return_value
// Like the error variant above, this consumes the invocation: answer each one exactly once and do
// not touch it afterwards.
#define g_dbus_method_invocation_return_value HUB_DESKTOP_FUNCTION(g_dbus_method_invocation_return_value)
#undef g_dbus_node_info_new_for_xml
#define g_dbus_node_info_new_for_xml HUB_DESKTOP_FUNCTION(g_dbus_node_info_new_for_xml)
#undef g_error_free
#define g_error_free HUB_DESKTOP_FUNCTION(g_error_free)
#undef g_free
#define g_free HUB_DESKTOP_FUNCTION(g_free)
#undef g_main_context_find_source_by_id
#define g_main_context_find_source_by_id HUB_DESKTOP_FUNCTION(g_main_context_find_source_by_id)
#undef g_main_context_invoke_full
#define g_main_context_invoke_full HUB_DESKTOP_FUNCTION(g_main_context_invoke_full)
#undef g_main_context_iteration
#define g_main_context_iteration HUB_DESKTOP_FUNCTION(g_main_context_iteration)
#undef g_main_context_new
#define g_main_context_new HUB_DESKTOP_FUNCTION(g_main_context_new)
#undef g_main_context_pop_thread_default
#define g_main_context_pop_thread_default HUB_DESKTOP_FUNCTION(g_main_context_pop_thread_default)
#undef g_main_context_push_thread_default
// Push and pop must pair up on one thread. An asynchronous GIO call delivers its callback to the
// context that was the thread's default when the call started, so the push has to come before the
// call.
#define g_main_context_push_thread_default HUB_DESKTOP_FUNCTION(g_main_context_push_thread_default)
#undef g_main_context_unref
#define g_main_context_unref HUB_DESKTOP_FUNCTION(g_main_context_unref)
#undef g_main_loop_new
#define g_main_loop_new HUB_DESKTOP_FUNCTION(g_main_loop_new)
#undef g_main_loop_quit
#define g_main_loop_quit HUB_DESKTOP_FUNCTION(g_main_loop_quit)
#undef g_main_loop_run
#define g_main_loop_run HUB_DESKTOP_FUNCTION(g_main_loop_run)
#undef g_main_loop_unref
#define g_main_loop_unref HUB_DESKTOP_FUNCTION(g_main_loop_unref)
#undef g_object_ref
// Some GLib headers wrap this in a macro that keeps the argument's type. With that macro gone the
// result is a plain gpointer, which C++ needs cast back.
#define g_object_ref HUB_DESKTOP_FUNCTION(g_object_ref)
#undef g_object_unref
#define g_object_unref HUB_DESKTOP_FUNCTION(g_object_unref)
#undef g_set_error
#define g_set_error HUB_DESKTOP_FUNCTION(g_set_error)
#undef g_source_attach
// The context takes a reference of its own, so the creator may unref the source right after
// attaching it; g_source_destroy is what stops it from firing.
#define g_source_attach HUB_DESKTOP_FUNCTION(g_source_attach)
#undef g_source_destroy
#define g_source_destroy HUB_DESKTOP_FUNCTION(g_source_destroy)
#undef g_source_set_callback
#define g_source_set_callback HUB_DESKTOP_FUNCTION(g_source_set_callback)
#undef g_source_unref
#define g_source_unref HUB_DESKTOP_FUNCTION(g_source_unref)
#undef g_strcmp0
// Accepts null on either side: two nulls are equal, and null sorts before every string.
#define g_strcmp0 HUB_DESKTOP_FUNCTION(g_strcmp0)
#undef g_timeout_source_new
#define g_timeout_source_new HUB_DESKTOP_FUNCTION(g_timeout_source_new)
#undef g_type_check_instance_cast
#define g_type_check_instance_cast HUB_DESKTOP_FUNCTION(g_type_check_instance_cast)
#undef g_variant_builder_add
// Variadic, and the loaded pointer keeps the "...", so the compiler does not convert arguments to
// what the format string names. A "t" reads 64 bits, for instance: a plain 0 passed for it is an
// int and must be cast to guint64.
#define g_variant_builder_add HUB_DESKTOP_FUNCTION(g_variant_builder_add)
#undef g_variant_builder_end
#define g_variant_builder_end HUB_DESKTOP_FUNCTION(g_variant_builder_end)
#undef g_variant_builder_init
#define g_variant_builder_init HUB_DESKTOP_FUNCTION(g_variant_builder_init)
#undef g_variant_get
#define g_variant_get HUB_DESKTOP_FUNCTION(g_variant_get)
#undef g_variant_get_child
#define g_variant_get_child HUB_DESKTOP_FUNCTION(g_variant_get_child)
#undef g_variant_get_strv
// Only the array is the caller's, to be released with g_free; the strings in it belong to the
// variant and must not outlive it.
#define g_variant_get_strv HUB_DESKTOP_FUNCTION(g_variant_get_strv)
#undef g_variant_is_of_type
#define g_variant_is_of_type HUB_DESKTOP_FUNCTION(g_variant_is_of_type)
#undef g_variant_iter_free
#define g_variant_iter_free HUB_DESKTOP_FUNCTION(g_variant_iter_free)
#undef g_variant_iter_loop
// Frees the values of the previous round itself. A loop left early with break has to free the
// current ones, and a loop that runs to its end must not.
#define g_variant_iter_loop HUB_DESKTOP_FUNCTION(g_variant_iter_loop)
#undef g_variant_lookup_value
#define g_variant_lookup_value HUB_DESKTOP_FUNCTION(g_variant_lookup_value)
#undef g_variant_n_children
#define g_variant_n_children HUB_DESKTOP_FUNCTION(g_variant_n_children)
#undef g_variant_new
#define g_variant_new HUB_DESKTOP_FUNCTION(g_variant_new)
#undef g_variant_new_array
// With no children the element type has to be given, since there is nothing to derive it from.
#define g_variant_new_array HUB_DESKTOP_FUNCTION(g_variant_new_array)
#undef g_variant_new_boolean
#define g_variant_new_boolean HUB_DESKTOP_FUNCTION(g_variant_new_boolean)
#undef g_variant_new_byte
#define g_variant_new_byte HUB_DESKTOP_FUNCTION(g_variant_new_byte)
#undef g_variant_new_fixed_array
// Counts elements, not bytes: two 32-bit values are 2 elements of size 4, but 8 elements of size 1
// when passed as bytes.
#define g_variant_new_fixed_array HUB_DESKTOP_FUNCTION(g_variant_new_fixed_array)
#undef g_variant_new_int32
#define g_variant_new_int32 HUB_DESKTOP_FUNCTION(g_variant_new_int32)
#undef g_variant_new_object_path
#define g_variant_new_object_path HUB_DESKTOP_FUNCTION(g_variant_new_object_path)
#undef g_variant_new_string
#define g_variant_new_string HUB_DESKTOP_FUNCTION(g_variant_new_string)
#undef g_variant_new_strv
#define g_variant_new_strv HUB_DESKTOP_FUNCTION(g_variant_new_strv)
#undef g_variant_new_uint32
#define g_variant_new_uint32 HUB_DESKTOP_FUNCTION(g_variant_new_uint32)
#undef g_variant_ref_sink
// The g_variant_new functions return a floating reference, which the first taker, such as a call's
// parameters, absorbs. Sink it to keep the variant beyond that, and pair the sink with
// g_variant_unref.
#define g_variant_ref_sink HUB_DESKTOP_FUNCTION(g_variant_ref_sink)
#undef g_variant_type_checked_
// What G_VARIANT_TYPE() expands to when GLib's checks are on.
#define g_variant_type_checked_ HUB_DESKTOP_FUNCTION(g_variant_type_checked_)
#undef g_variant_unref
#define g_variant_unref HUB_DESKTOP_FUNCTION(g_variant_unref)
#undef xcb_configure_window
// xcb only queues a request like this one. Waiting for any later reply sends the queue out;
// disconnecting before that can lose it.
#define xcb_configure_window HUB_DESKTOP_FUNCTION(xcb_configure_window)
#undef xcb_connect
#define xcb_connect HUB_DESKTOP_FUNCTION(xcb_connect)
#undef xcb_connection_has_error
// xcb_connect does not return null on failure, so this is the test of a new connection; a failed
// one still goes to xcb_disconnect.
#define xcb_connection_has_error HUB_DESKTOP_FUNCTION(xcb_connection_has_error)
#undef xcb_disconnect
#define xcb_disconnect HUB_DESKTOP_FUNCTION(xcb_disconnect)
#undef xcb_ewmh_get_client_list
// The replies to the xcb_ewmh_get requests have no entry here: inline functions of the header
// fetch them, compiled before these macros exist, and reach the functions that
// desktop_libraries.cpp defines.
#define xcb_ewmh_get_client_list HUB_DESKTOP_FUNCTION(xcb_ewmh_get_client_list)
#undef xcb_ewmh_get_utf8_strings_reply_wipe
#define xcb_ewmh_get_utf8_strings_reply_wipe HUB_DESKTOP_FUNCTION(xcb_ewmh_get_utf8_strings_reply_wipe)
#undef xcb_ewmh_get_windows_reply_wipe
#define xcb_ewmh_get_windows_reply_wipe HUB_DESKTOP_FUNCTION(xcb_ewmh_get_windows_reply_wipe)
#undef xcb_ewmh_get_wm_name
#define xcb_ewmh_get_wm_name HUB_DESKTOP_FUNCTION(xcb_ewmh_get_wm_name)
#undef xcb_ewmh_get_wm_pid
#define xcb_ewmh_get_wm_pid HUB_DESKTOP_FUNCTION(xcb_ewmh_get_wm_pid)
#undef xcb_ewmh_init_atoms
#define xcb_ewmh_init_atoms HUB_DESKTOP_FUNCTION(xcb_ewmh_init_atoms)
#undef xcb_ewmh_init_atoms_replies
// Has to succeed before other EWMH calls, which read their atoms from the connection structure it
// fills.
#define xcb_ewmh_init_atoms_replies HUB_DESKTOP_FUNCTION(xcb_ewmh_init_atoms_replies)
#undef xcb_ewmh_request_change_active_window
#define xcb_ewmh_request_change_active_window HUB_DESKTOP_FUNCTION(xcb_ewmh_request_change_active_window)
#undef xcb_get_input_focus
#define xcb_get_input_focus HUB_DESKTOP_FUNCTION(xcb_get_input_focus)
#undef xcb_get_input_focus_reply
#define xcb_get_input_focus_reply HUB_DESKTOP_FUNCTION(xcb_get_input_focus_reply)
#undef xcb_get_property
#define xcb_get_property HUB_DESKTOP_FUNCTION(xcb_get_property)
#undef xcb_get_property_reply
// As with the other xcb replies, the result is null on failure and otherwise the caller's to
// release with free().
#define xcb_get_property_reply HUB_DESKTOP_FUNCTION(xcb_get_property_reply)
#undef xcb_get_property_value
// Points into the reply, so it is valid only until that is freed. The bytes carry no terminating
// zero: text needs the length below, which counts bytes, so one 32-bit value gives 4.
#define xcb_get_property_value HUB_DESKTOP_FUNCTION(xcb_get_property_value)
#undef xcb_get_property_value_length
#define xcb_get_property_value_length HUB_DESKTOP_FUNCTION(xcb_get_property_value_length)
#undef xcb_get_window_attributes
#define xcb_get_window_attributes HUB_DESKTOP_FUNCTION(xcb_get_window_attributes)
#undef xcb_get_window_attributes_reply
#define xcb_get_window_attributes_reply HUB_DESKTOP_FUNCTION(xcb_get_window_attributes_reply)
#undef xcb_map_window
#define xcb_map_window HUB_DESKTOP_FUNCTION(xcb_map_window)
#undef xcb_query_tree
#define xcb_query_tree HUB_DESKTOP_FUNCTION(xcb_query_tree)
#undef xcb_query_tree_children
// Also points into its reply: copy the window ids before freeing it.
#define xcb_query_tree_children HUB_DESKTOP_FUNCTION(xcb_query_tree_children)
#undef xcb_query_tree_children_length
#define xcb_query_tree_children_length HUB_DESKTOP_FUNCTION(xcb_query_tree_children_length)
#undef xcb_query_tree_reply
#define xcb_query_tree_reply HUB_DESKTOP_FUNCTION(xcb_query_tree_reply)
#undef xcb_res_client_id_value_next
// The entries vary in size, so an iterator must be advanced with this and not by pointer
// arithmetic; the loop ends when its rem reaches 0.
#define xcb_res_client_id_value_next HUB_DESKTOP_FUNCTION(xcb_res_client_id_value_next)
#undef xcb_res_client_id_value_value
#define xcb_res_client_id_value_value HUB_DESKTOP_FUNCTION(xcb_res_client_id_value_value)
#undef xcb_res_client_id_value_value_length
// Counts 32-bit values although the entry's own length field is in bytes: a length of 4 gives 1.
// Check it before reading the first value.
#define xcb_res_client_id_value_value_length HUB_DESKTOP_FUNCTION(xcb_res_client_id_value_value_length)
#undef xcb_res_query_client_ids
#define xcb_res_query_client_ids HUB_DESKTOP_FUNCTION(xcb_res_query_client_ids)
#undef xcb_res_query_client_ids_ids_iterator
#define xcb_res_query_client_ids_ids_iterator HUB_DESKTOP_FUNCTION(xcb_res_query_client_ids_ids_iterator)
#undef xcb_res_query_client_ids_reply
#define xcb_res_query_client_ids_reply HUB_DESKTOP_FUNCTION(xcb_res_query_client_ids_reply)
#undef xcb_set_input_focus
// The X server refuses the focus to a window that is not viewable, so a window has to be mapped
// before this request.
#define xcb_set_input_focus HUB_DESKTOP_FUNCTION(xcb_set_input_focus)
