#include "verbs/catalogue.h"

#include <clang-c/Index.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

namespace drtool {

namespace {

std::string Take(CXString str) {
    const char* sz = clang_getCString(str);
    std::string strCopy = sz != nullptr ? sz : "";
    clang_disposeString(str);
    return strCopy;
}

// A struct that cannot be laid out faithfully: named with the member and the reason.
[[noreturn]] void Refuse(const std::string& strStruct, const std::string& strMember,
                         const std::string& strReason) {
    throw Error("cannot lay out " + strStruct +
                (strMember.empty() ? std::string(": it") : ": member " + strMember) + " is " +
                strReason);
}

// Collects the fields of one struct, nested structs and arrays of them flattened.
class Flattener {
  public:
    Flattener(std::string strStruct, TextCoding text, Layout& layout)
        : m_strStruct(std::move(strStruct)), m_text(text), m_layout(layout) {}

    void Record(CXType type, const std::string& strPrefix, uint64_t nOffset) {
        // libclang calls back through C frames: a refusal is carried past them, not thrown.
        struct Visit {
            Flattener* pThis;
            const std::string* pPrefix;
            uint64_t nOffset;
            std::exception_ptr pError;
        } visit{this, &strPrefix, nOffset, nullptr};
        clang_visitChildren(
            clang_getTypeDeclaration(type),
            [](CXCursor cursor, CXCursor, CXClientData pData) {
                auto& v = *static_cast<Visit*>(pData);
                if (clang_getCursorKind(cursor) != CXCursor_CXXBaseSpecifier)
                    return CXChildVisit_Continue;
                v.pError = std::make_exception_ptr(
                    Error("cannot lay out " + v.pThis->m_strStruct + ": " +
                          (v.pPrefix->empty() ? std::string("it") : "member " + *v.pPrefix) +
                          " has a base class, whose place the catalogue cannot name"));
                return CXChildVisit_Break;
            },
            &visit);
        if (visit.pError) std::rethrow_exception(visit.pError);
        clang_Type_visitFields(
            type,
            [](CXCursor cursor, CXClientData pData) {
                auto& v = *static_cast<Visit*>(pData);
                try {
                    v.pThis->Member(cursor, *v.pPrefix, v.nOffset);
                } catch (...) {
                    v.pError = std::current_exception();
                    return CXVisit_Break;
                }
                return CXVisit_Continue;
            },
            &visit);
        if (visit.pError) std::rethrow_exception(visit.pError);
    }

  private:
    void Member(CXCursor cursor, const std::string& strPrefix, uint64_t nBase) {
        const std::string strSpelling = Take(clang_getCursorSpelling(cursor));
        const std::string strName = strPrefix + strSpelling;
        if (clang_Cursor_isBitField(cursor)) {
            Refuse(m_strStruct, strName, "a bit-field, whose bits the compiler places");
        }
        const long long nBits = clang_Cursor_getOffsetOfField(cursor);
        if (nBits < 0 || nBits % 8 != 0) Refuse(m_strStruct, strName, "at no byte offset");
        const uint64_t nOffset = nBase + static_cast<uint64_t>(nBits / 8);
        const CXType type = clang_getCanonicalType(clang_getCursorType(cursor));
        // An anonymous struct or union member lends its fields to the enclosing struct.
        if (strSpelling.empty() && type.kind == CXType_Record) {
            Record(type, strPrefix, nOffset);
            return;
        }
        Value(type, strName, nOffset);
    }

    void Value(CXType type, const std::string& strName, uint64_t nOffset) {
        type = clang_getCanonicalType(type);
        switch (type.kind) {
            case CXType_Record:
                Record(type, strName + ".", nOffset);
                return;
            case CXType_Pointer:
            case CXType_BlockPointer:
            case CXType_MemberPointer:
            case CXType_LValueReference:
            case CXType_RValueReference:
                Refuse(m_strStruct, strName, "a pointer, whose target the message does not hold");
            case CXType_IncompleteArray:
                Refuse(m_strStruct, strName, "a flexible array, of no fixed size");
            case CXType_ConstantArray:
                Array(type, strName, nOffset);
                return;
            default:
                break;
        }
        Field field;
        field.strName = strName;
        field.nOffset = static_cast<uint32_t>(nOffset);
        Scalar(type, strName, field);
        m_layout.vecFields.push_back(std::move(field));
    }

    void Array(CXType type, const std::string& strName, uint64_t nOffset) {
        const CXType element = clang_getCanonicalType(clang_getArrayElementType(type));
        const long long nCount = clang_getArraySize(type);
        const long long nSize = clang_Type_getSizeOf(element);
        if (nCount <= 0 || nSize <= 0) Refuse(m_strStruct, strName, "an array of no size");
        // char[N] is a text; arrays of numbers stay one field; anything else is one field or
        // struct per element.
        if (element.kind == CXType_Char_S || element.kind == CXType_Char_U) {
            Field field;
            field.strName = strName;
            field.nOffset = static_cast<uint32_t>(nOffset);
            field.scalar = Scalar::Char;
            field.nCount = static_cast<uint32_t>(nCount);
            field.coding = m_text;
            m_layout.vecFields.push_back(std::move(field));
            return;
        }
        if (element.kind != CXType_Record && element.kind != CXType_ConstantArray &&
            element.kind != CXType_Pointer && element.kind != CXType_IncompleteArray) {
            Field field;
            field.strName = strName;
            field.nOffset = static_cast<uint32_t>(nOffset);
            Scalar(element, strName, field);
            field.nCount = static_cast<uint32_t>(nCount);
            m_layout.vecFields.push_back(std::move(field));
            return;
        }
        for (long long i = 0; i < nCount; ++i) {
            Value(element, strName + "[" + std::to_string(i) + "]",
                  nOffset + static_cast<uint64_t>(i * nSize));
        }
    }

    void Scalar(CXType type, const std::string& strName, Field& field) {
        const long long nSize = clang_Type_getSizeOf(type);
        const bool bEnum = type.kind == CXType_Enum;
        const CXType integer = bEnum ? clang_getCanonicalType(clang_getEnumDeclIntegerType(
                                           clang_getTypeDeclaration(type)))
                                     : type;
        bool bSigned = false;
        switch (integer.kind) {
            case CXType_Char_S:
            case CXType_SChar:
            case CXType_Short:
            case CXType_Int:
            case CXType_Long:
            case CXType_LongLong:
            case CXType_WChar:
                bSigned = true;
                [[fallthrough]];
            case CXType_Bool:
            case CXType_Char_U:
            case CXType_UChar:
            case CXType_UShort:
            case CXType_UInt:
            case CXType_ULong:
            case CXType_ULongLong:
            case CXType_Char16:
            case CXType_Char32: {
                static const drtool::Scalar kSigned[] = {Scalar::I8, Scalar::I16, Scalar::I32,
                                                         Scalar::I64};
                static const drtool::Scalar kUnsigned[] = {Scalar::U8, Scalar::U16, Scalar::U32,
                                                           Scalar::U64};
                const int nLog = nSize == 1   ? 0
                                 : nSize == 2 ? 1
                                 : nSize == 4 ? 2
                                 : nSize == 8 ? 3
                                              : -1;
                if (nLog < 0) break;
                field.scalar = (bSigned ? kSigned : kUnsigned)[nLog];
                if (bEnum) Enumerators(type, field);
                return;
            }
            case CXType_Float:
                if (nSize != 4) break;
                field.scalar = Scalar::F32;
                return;
            case CXType_Double:
                if (nSize != 8) break;
                field.scalar = Scalar::F64;
                return;
            default:
                break;
        }
        Refuse(m_strStruct, strName,
               "of an unknown type '" + Take(clang_getTypeSpelling(type)) + "'");
    }

    static void Enumerators(CXType type, Field& field) {
        clang_visitChildren(
            clang_getTypeDeclaration(type),
            [](CXCursor cursor, CXCursor, CXClientData pData) {
                auto& f = *static_cast<Field*>(pData);
                if (clang_getCursorKind(cursor) == CXCursor_EnumConstantDecl) {
                    const bool bSigned = f.scalar <= drtool::Scalar::I64;
                    const int64_t nValue =
                        bSigned
                            ? clang_getEnumConstantDeclValue(cursor)
                            : static_cast<int64_t>(clang_getEnumConstantDeclUnsignedValue(cursor));
                    f.vecEnum.emplace_back(nValue, Take(clang_getCursorSpelling(cursor)));
                }
                return CXChildVisit_Continue;
            },
            &field);
        std::stable_sort(field.vecEnum.begin(), field.vecEnum.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }

    std::string m_strStruct;
    TextCoding m_text;
    Layout& m_layout;
};

// The qualified name of a declaration: "sim::OwnshipState".
std::string QualifiedName(CXCursor cursor) {
    std::string strName = Take(clang_getCursorSpelling(cursor));
    for (CXCursor parent = clang_getCursorSemanticParent(cursor);
         clang_getCursorKind(parent) == CXCursor_Namespace;
         parent = clang_getCursorSemanticParent(parent)) {
        strName = Take(clang_getCursorSpelling(parent)) + "::" + strName;
    }
    return strName;
}

// The struct types defined in the headers by their names, plain and qualified; a typedef of a
// struct counts under its own name.
void CollectStructs(CXCursor root, std::vector<std::pair<std::string, CXType>>& vecFound) {
    clang_visitChildren(
        root,
        [](CXCursor cursor, CXCursor, CXClientData pData) {
            auto& vec = *static_cast<std::vector<std::pair<std::string, CXType>>*>(pData);
            switch (clang_getCursorKind(cursor)) {
                case CXCursor_Namespace:
                case CXCursor_LinkageSpec:
                    return CXChildVisit_Recurse;
                case CXCursor_StructDecl:
                case CXCursor_ClassDecl:
                case CXCursor_UnionDecl:
                    if (clang_isCursorDefinition(cursor) != 0 &&
                        !Take(clang_getCursorSpelling(cursor)).empty()) {
                        vec.emplace_back(QualifiedName(cursor), clang_getCursorType(cursor));
                    }
                    return CXChildVisit_Continue;
                case CXCursor_TypedefDecl: {
                    const CXType type =
                        clang_getCanonicalType(clang_getTypedefDeclUnderlyingType(cursor));
                    if (type.kind == CXType_Record) vec.emplace_back(QualifiedName(cursor), type);
                    return CXChildVisit_Continue;
                }
                default:
                    return CXChildVisit_Continue;
            }
        },
        &vecFound);
}

}  // namespace

Binding ParseBinding(const std::string& strText) {
    const size_t nEq = strText.find('=');
    if (nEq == std::string::npos || Trim(strText.substr(nEq + 1)).empty()) {
        throw UsageError("bad binding '" + strText +
                         "': [KIND:]COMMAND=STRUCT, as 0x2001=OwnshipState");
    }
    Binding binding;
    std::string strCommand = Trim(strText.substr(0, nEq));
    if (const size_t nColon = strCommand.find(':'); nColon != std::string::npos) {
        binding.nKind = KindFromText(strCommand.substr(0, nColon));
        strCommand = strCommand.substr(nColon + 1);
    }
    binding.nCommand = CommandFromText(strCommand);
    binding.strStruct = Trim(strText.substr(nEq + 1));
    return binding;
}

std::vector<Binding> ReadBindFile(const std::string& strPath) {
    std::ifstream in(strPath);
    if (!in) throw Error("cannot read the bind file " + strPath);
    std::vector<Binding> vec;
    std::string strLine;
    for (int nLine = 1; std::getline(in, strLine); ++nLine) {
        const std::string str = Trim(strLine);
        if (str.empty() || str[0] == '#') continue;
        try {
            vec.push_back(ParseBinding(str));
        } catch (const Error& e) {
            throw Error(strPath + ":" + std::to_string(nLine) + ": " + e.what());
        }
    }
    return vec;
}

Catalogue CatalogueFromHeaders(const HeaderOptions& options,
                               const std::vector<Binding>& vecBindings) {
    if (options.vecHeaders.empty()) throw UsageError("no header given");
    if (options.strLanguage != "c" && options.strLanguage != "c++") {
        throw UsageError("unknown language '" + options.strLanguage + "': c or c++");
    }
    // One translation unit that includes every header, as a source file of the simulator would.
    std::string strSource;
    for (const std::string& strHeader : options.vecHeaders) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(strHeader, ec)) {
            throw Error("cannot read the header " + strHeader);
        }
        strSource += "#include \"" + std::filesystem::absolute(strHeader).string() + "\"\n";
    }
    std::vector<std::string> vecArgs = {"-x", options.strLanguage};
    if (!options.strStandard.empty()) vecArgs.push_back("-std=" + options.strStandard);
    for (const std::string& str : options.vecIncludeDirs) vecArgs.push_back("-I" + str);
    for (const std::string& str : options.vecDefines) vecArgs.push_back("-D" + str);
    vecArgs.insert(vecArgs.end(), options.vecCompilerArgs.begin(), options.vecCompilerArgs.end());
    std::vector<const char*> vecArgv;
    for (const std::string& str : vecArgs) vecArgv.push_back(str.c_str());

    const char* const szMain =
        options.strLanguage == "c" ? "drtool-catalogue.c" : "drtool-catalogue.cpp";
    CXUnsavedFile unsaved{szMain, strSource.c_str(), static_cast<unsigned long>(strSource.size())};
    std::unique_ptr<void, void (*)(CXIndex)> index(clang_createIndex(0, 0), clang_disposeIndex);
    CXTranslationUnit pUnit = nullptr;
    const CXErrorCode code = clang_parseTranslationUnit2(
        index.get(), szMain, vecArgv.data(), static_cast<int>(vecArgv.size()), &unsaved, 1,
        CXTranslationUnit_SkipFunctionBodies | CXTranslationUnit_Incomplete, &pUnit);
    if (code != CXError_Success || pUnit == nullptr) {
        throw Error("the headers could not be parsed (libclang error " +
                    std::to_string(static_cast<int>(code)) + ")");
    }
    std::unique_ptr<CXTranslationUnitImpl, void (*)(CXTranslationUnit)> unit(
        pUnit, clang_disposeTranslationUnit);
    std::string strErrors;
    for (unsigned i = 0; i < clang_getNumDiagnostics(pUnit); ++i) {
        CXDiagnostic diag = clang_getDiagnostic(pUnit, i);
        if (clang_getDiagnosticSeverity(diag) >= CXDiagnostic_Error) {
            strErrors +=
                "\n  " + Take(clang_formatDiagnostic(diag, CXDiagnostic_DisplaySourceLocation |
                                                               CXDiagnostic_DisplayColumn));
        }
        clang_disposeDiagnostic(diag);
    }
    if (!strErrors.empty()) throw Error("the headers do not compile:" + strErrors);

    std::vector<std::pair<std::string, CXType>> vecStructs;
    CollectStructs(clang_getTranslationUnitCursor(pUnit), vecStructs);
    Catalogue cat;
    for (const Binding& binding : vecBindings) {
        const CXType* pType = nullptr;
        for (const auto& [strName, type] : vecStructs) {
            const std::string strTail = "::" + binding.strStruct;
            const bool bQualified =
                strName.size() > strTail.size() &&
                strName.compare(strName.size() - strTail.size(), strTail.size(), strTail) == 0;
            if (strName == binding.strStruct || bQualified) {
                pType = &type;
                break;
            }
        }
        if (pType == nullptr) throw Error("no struct " + binding.strStruct + " in the headers");
        const long long nSize = clang_Type_getSizeOf(*pType);
        if (nSize < 0) Refuse(binding.strStruct, "", "of no known size");
        if (nSize > kMaxStored) {
            Refuse(binding.strStruct, "",
                   std::to_string(nSize) + " bytes long, and a record keeps at most 1024");
        }
        Catalogue::Entry entry;
        entry.nCommand = binding.nCommand;
        entry.nKind = binding.nKind;
        entry.layout.strName = binding.strStruct;
        entry.layout.nSize = static_cast<uint32_t>(nSize);
        Flattener(binding.strStruct, options.text, entry.layout).Record(*pType, "", 0);
        std::stable_sort(entry.layout.vecFields.begin(), entry.layout.vecFields.end(),
                         [](const Field& a, const Field& b) { return a.nOffset < b.nOffset; });
        cat.Add(std::move(entry));
    }
    return cat;
}

void AddCatalogueVerb(Program& program) {
    struct Args {
        HeaderOptions options;
        std::vector<std::string> vecBinds;
        std::string strBindFile, strOut, strText = "gbk";
    };
    auto pArgs = std::make_shared<Args>();
    Command& cmd = program.Add(
        "catalogue", "a message catalogue made from the simulator's headers, for --catalogue");
    cmd.Option("HEADER", pArgs->options.vecHeaders, "the headers of the messages").Required();
    cmd.Option("--bind", pArgs->vecBinds,
               "a command number and its struct: [KIND:]COMMAND=STRUCT, as "
               "0x2001=OwnshipState");
    cmd.Option("--bind-file", pArgs->strBindFile,
               "a file of bindings, one a line; '#' starts a comment line");
    cmd.Option("-I", pArgs->options.vecIncludeDirs, "an include folder, as for a compiler");
    cmd.Option("-D", pArgs->options.vecDefines, "a define, NAME or NAME=VALUE");
    cmd.Option("--std", pArgs->options.strStandard, "the language standard, as c++17");
    cmd.Option("--language", pArgs->options.strLanguage, "c or c++").ShowDefault();
    cmd.Option("--compiler-arg", pArgs->options.vecCompilerArgs,
               "another argument for the parser, as -m32 or -fpack-struct=4");
    cmd.Option("--text", pArgs->strText, "encoding of char[N] members: gbk or utf-8").ShowDefault();
    cmd.Option("-o,--output", pArgs->strOut, "write to this file instead of standard output");
    cmd.Examples({"drtool catalogue sim_messages.h --bind 0x2001=OwnshipState -o cat.json",
                  "drtool catalogue sim/*.h -I sim/include -DSIM_LINUX --bind-file sim.bind -o "
                  "cat.json"});
    cmd.Runs([pArgs] {
        std::vector<Binding> vecBindings;
        if (!pArgs->strBindFile.empty()) vecBindings = ReadBindFile(pArgs->strBindFile);
        for (const std::string& str : pArgs->vecBinds) {
            vecBindings.push_back(ParseBinding(str));
        }
        if (vecBindings.empty()) {
            throw UsageError("no binding: give --bind COMMAND=STRUCT or --bind-file");
        }
        const std::string strText = Lower(pArgs->strText);
        if (strText != "gbk" && strText != "utf-8" && strText != "utf8") {
            throw UsageError("unknown --text '" + pArgs->strText + "': gbk or utf-8");
        }
        pArgs->options.text = strText == "gbk" ? TextCoding::Gbk : TextCoding::Utf8;
        const Catalogue cat = CatalogueFromHeaders(pArgs->options, vecBindings);
        std::vector<std::string> vecInputs = pArgs->options.vecHeaders;
        if (!pArgs->strBindFile.empty()) vecInputs.push_back(pArgs->strBindFile);
        Output out(pArgs->strOut, FileIds(vecInputs));
        out.Stream() << cat.ToJson();
        CheckStream(out.Stream());
        out.Commit();
        if (!pArgs->strOut.empty() && pArgs->strOut != "-") {
            std::cerr << cat.Entries().size() << " messages written to " << pArgs->strOut << "\n";
        }
        return 0;
    });
}

}  // namespace drtool
