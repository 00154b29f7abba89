/*
 * Rebuilds template text from a parse tree by walking it recursively and appending to one string.
 * NodeString starts the walk, WriteNode picks the form by node type, and WritePipe writes
 * pipelines, calling WriteNode again for their parts. Separators inside actions are written
 * afresh, so the result can differ in spacing from the source.
 */
#include "template/tree.h"

#include "template/format.h"

namespace tmpl::detail {

namespace {

void WriteNode(const Node* n, std::string* sb);

// Adds no braces or parentheses, as these depend on where the pipeline stands; callers supply
// them. Declarations $i and $v before the command .Items give "$i, $v := .Items".
void WritePipe(const Node* p, std::string* sb) {
  if (!p->decl.empty()) {
    for (size_t i = 0; i < p->decl.size(); ++i) {
      if (i > 0) *sb += ", ";
      WriteNode(p->decl[i], sb);
    }
    *sb += " := ";
  }
  for (size_t i = 0; i < p->nodes.size(); ++i) {
    if (i > 0) *sb += " | ";
    WriteNode(p->nodes[i], sb);
  }
}

void WriteNode(const Node* n, std::string* sb) {
  switch (n->type) {
    case NT::kText:
    case NT::kIdentifier:
    case NT::kNumber:
    case NT::kString:
      *sb += n->text;
      return;
    case NT::kComment:
      *sb += "{{" + n->text + "}}";
      return;
    case NT::kAction:
      *sb += "{{";
      WritePipe(n->pipe, sb);
      *sb += "}}";
      return;
    case NT::kBool:
      *sb += n->truth ? "true" : "false";
      return;
    case NT::kChain:
      // A pipeline operand needs its parentheses back: (index .A 0).Name without them would apply
      // .Name to the 0.
      if (n->pipe->type == NT::kPipe) {
        sb->push_back('(');
        WriteNode(n->pipe, sb);
        sb->push_back(')');
      } else {
        WriteNode(n->pipe, sb);
      }
      for (const auto& f : n->ident) *sb += "." + f;
      return;
    case NT::kCommand:
      for (size_t i = 0; i < n->nodes.size(); ++i) {
        if (i > 0) sb->push_back(' ');
        // A nested pipeline is one argument. Without parentheses, len (index .A 0) would read as
        // len with three arguments.
        if (n->nodes[i]->type == NT::kPipe) {
          sb->push_back('(');
          WritePipe(n->nodes[i], sb);
          sb->push_back(')');
          continue;
        }
        WriteNode(n->nodes[i], sb);
      }
      return;
    case NT::kDot:
      *sb += ".";
      return;
    case NT::kField:
      for (const auto& f : n->ident) *sb += "." + f;
      return;
    case NT::kVariable:
      // Only later parts get a dot, so "$x" and "Name" give "$x.Name", whereas a field puts a dot
      // before every part.
      for (size_t i = 0; i < n->ident.size(); ++i) {
        if (i > 0) sb->push_back('.');
        *sb += n->ident[i];
      }
      return;
    case NT::kIf:
    case NT::kRange:
    case NT::kWith:
      *sb += n->type == NT::kIf ? "{{if " : n->type == NT::kRange ? "{{range " : "{{with ";
      WritePipe(n->pipe, sb);
      *sb += "}}";
      WriteNode(n->list, sb);
      if (n->else_list != nullptr) {
        *sb += "{{else}}";
        WriteNode(n->else_list, sb);
      }
      *sb += "{{end}}";
      return;
    case NT::kList:
      for (const Node* c : n->nodes) WriteNode(c, sb);
      return;
    case NT::kNil:
      *sb += "nil";
      return;
    case NT::kPipe:
      WritePipe(n, sb);
      return;
    case NT::kTemplate:
      *sb += "{{template " + Quote(n->text);
      // The name above is stored without quotes, so Quote adds them, while kString text already
      // has its own. A null pipe means the call passes no argument.
      if (n->pipe != nullptr) {
        sb->push_back(' ');
        WritePipe(n->pipe, sb);
      }
      *sb += "}}";
      return;
    case NT::kBreak:
      *sb += "{{break}}";
      return;
    case NT::kContinue:
      *sb += "{{continue}}";
      return;
    case NT::kEnd:
      *sb += "{{end}}";
      return;
    case NT::kElse:
      *sb += "{{else}}";
      return;
  }
}

}  // namespace

// `n` must not be null: WriteNode reads its type at once.
std::string NodeString(const Node* n) {
  std::string s;
  WriteNode(n, &s);
  return s;
}

}  // namespace tmpl::detail
