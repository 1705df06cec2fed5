// vexa_core.adapters.tool.mcp: tools listed by an MCP session as Tool records that call them through it
#include "runtime/runtime.h"

using namespace vx;

namespace {

/// The text of a failed call: the texts of the result's text content, one per line.
nb::object error_text(nb::handle result) {
    nb::list texts;
    nb::object content = optional_attr(result, "content");
    if (content.is_valid() && !content.is_none()) {
        nb::str text_type("text");
        for (nb::handle item : content) {
            nb::object type = optional_attr(item, "type");
            if (type.is_valid() && type.equal(text_type)) texts.append(item.attr("text"));
        }
    }
    return nb::str("\n").attr("join")(texts);
}

Task invoke_mcp(nb::object session, nb::object mcp_tool, nb::dict arguments) {
    nb::object result = co_await session.attr("call_tool")(mcp_tool.attr("name"), arguments);
    // A failure that the server reports inside its result is a failure of the call, so that callers
    // (and Tool.invoke's log) never take it for a result.
    nb::object is_error = optional_attr(result, "isError");
    if (is_error.is_valid() && is_true(is_error))
        raise_object(steal(PyObject_CallOneArg(PyExc_RuntimeError, error_text(result).ptr())));
    co_return result;
}

}  // namespace

void exec_adapters_tool_mcp(nb::module_ &m) {
    m.doc() = "MCP tool adapter conversions.";
    m.attr("Any") = import_from("typing", "Any");
    m.attr("ClientSession") = import_from("mcp.client.session", "ClientSession");
    m.attr("MCPTool") = import_from("mcp.types", "Tool");
    m.attr("Tool") = import_from("vexa_core.schema.tool", "Tool");

    nb::object globals = m.attr("__dict__"), module_name = m.attr("__name__");
    nb::object any = m.attr("Any");
    def(m,
        {.name = "from_mcp_tool",
         .doc = "Converts a tool listed by an MCP client session into a Tool whose implementation calls that tool\n"
                "through the session. The session must stay open while the Tool is used.",
         .params = {arg("session").ann(m.attr("ClientSession")), arg("mcp_tool").ann(m.attr("MCPTool"))},
         .returns = m.attr("Tool")},
        [globals, module_name, any](Args &a) -> nb::object {
            nb::object session = nb::borrow(a[0]), mcp_tool = nb::borrow(a[1]);
            nb::object invoke_mcp_fn = coroutine_function(
                {.name = "_invoke_mcp",
                 .qualname = "from_mcp_tool.<locals>._invoke_mcp",
                 .module = module_name,
                 .params = {varkw().ann(any)},
                 .returns = any},
                [session, mcp_tool](Args call) { return invoke_mcp(session, mcp_tool, call.kw()); });
            nb::object name = mcp_tool.attr("name");
            nb::object description = mcp_tool.attr("description");
            nb::object input_schema = mcp_tool.attr("inputSchema");
            nb::dict meta;
            meta["source"] = "mcp";
            meta["mcp_tool"] = mcp_tool.attr("name");
            return module_global(globals, "Tool")(
                nb::arg("name") = name, nb::arg("description") = description, nb::arg("input_schema") = input_schema,
                nb::arg("output_schema") = nb::none(), nb::arg("func") = invoke_mcp_fn, nb::arg("is_async") = true,
                nb::arg("meta") = meta);
        });
}
