#include "catalogue/from_headers.h"

#include <clang-c/Index.h>
#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "read/loaded_library.h"

namespace drtool {

namespace {

// libclang is loaded when a catalogue is first made from headers, not at every start of drtool:
// it and the LLVM below it take tens of ms to map and relocate, which every verb would pay. It
// is loaded by the name the library gives itself (its soname), as a link to it would be.
#define DRTOOL_CLANG_FUNCTIONS(X)       \
    X(CXXMethod_isVirtual)              \
    X(Cursor_getOffsetOfField)          \
    X(Cursor_getTranslationUnit)        \
    X(Cursor_isBitField)                \
    X(Type_getNamedType)                \
    X(Type_getSizeOf)                   \
    X(Type_visitFields)                 \
    X(createIndex)                      \
    X(disposeDiagnostic)                \
    X(disposeIndex)                     \
    X(disposeString)                    \
    X(disposeTranslationUnit)           \
    X(equalTypes)                       \
    X(formatDiagnostic)                 \
    X(getArrayElementType)              \
    X(getArraySize)                     \
    X(getCString)                       \
    X(getCanonicalType)                 \
    X(getCursorKind)                    \
    X(getCursorLocation)                \
    X(getCursorSemanticParent)          \
    X(getCursorSpelling)                \
    X(getCursorType)                    \
    X(getDiagnostic)                    \
    X(getDiagnosticSeverity)            \
    X(getEnumConstantDeclUnsignedValue) \
    X(getEnumConstantDeclValue)         \
    X(getEnumDeclIntegerType)           \
    X(getFieldDeclBitWidth)             \
    X(getFileContents)                  \
    X(getFileName)                      \
    X(getInclusions)                    \
    X(getNumDiagnostics)                \
    X(getSpellingLocation)              \
    X(getTranslationUnitCursor)         \
    X(getTypeDeclaration)               \
    X(getTypeSpelling)                  \
    X(getTypedefDeclUnderlyingType)     \
    X(getTypedefName)                   \
    X(isCursorDefinition)               \
    X(parseTranslationUnit2)            \
    X(visitChildren)
struct ClangApi {
#define DRTOOL_CLANG_POINTER(name) decltype(&::clang_##name) name = nullptr;
    DRTOOL_CLANG_FUNCTIONS(DRTOOL_CLANG_POINTER)
#undef DRTOOL_CLANG_POINTER
};

ClangApi LoadClang() {
    void* pLib = LoadLibrary(DRTOOL_LIBCLANG, "a catalogue from headers");
    ClangApi api;
#define DRTOOL_CLANG_LOOKUP(name)                    \
    api.name = reinterpret_cast<decltype(api.name)>( \
        LibraryFunction(pLib, DRTOOL_LIBCLANG, "clang_" #name));
    DRTOOL_CLANG_FUNCTIONS(DRTOOL_CLANG_LOOKUP)
#undef DRTOOL_CLANG_LOOKUP
    return api;
}

const ClangApi& Clang() {
    static const ClangApi s_api = LoadClang();
    return s_api;
}

std::string Take(CXString str) {
    const char* sz = Clang().getCString(str);
    std::string strCopy = sz != nullptr ? sz : "";
    Clang().disposeString(str);
    return strCopy;
}

// The most bytes a header or a bind file may hold: far above any header a simulator has, and
// a bound for what a device or a growing file could give.
constexpr size_t kMaxHeaderBytes = 16u << 20;
constexpr size_t kMaxBindFileBytes = 1u << 20;
// The most files an include check reads: a bound for a tree of headers that includes itself.
constexpr size_t kMaxCheckedHeaders = 20000;

// The SHA-256 of a header as it was read, in lower-case hex: what the catalogue was made from.
std::string Sha256(const std::string& strBytes) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw Error("SHA-256 is not available");
    }
    EVP_DigestUpdate(ctx.get(), strBytes.data(), strBytes.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int nLen = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &nLen);
    return Hex(std::string(reinterpret_cast<const char*>(digest), nLen));
}

// A header's text with its comments made blanks, line breaks kept, and lines continued with a
// backslash joined: what the preprocessor reads its directives from. A joined line is followed
// by as many empty ones as it took in, so that each line keeps its number.
std::vector<std::string> DirectiveLines(const std::string& strText) {
    std::string str;
    str.reserve(strText.size());
    size_t nJoined = 0;
    for (size_t i = 0; i < strText.size(); ++i) {
        const char c = strText[i];
        if (c == '\\' && i + 1 < strText.size() && strText[i + 1] == '\n') {
            ++i;  // a continued line
            ++nJoined;
        } else if (c == '\n') {
            str.append(1 + nJoined, '\n');
            nJoined = 0;
        } else if (c == '/' && i + 1 < strText.size() && strText[i + 1] == '/') {
            // Up to the line break, which ends the line as any other does.
            while (i + 1 < strText.size() && strText[i + 1] != '\n') ++i;
        } else if (c == '/' && i + 1 < strText.size() && strText[i + 1] == '*') {
            const size_t nEnd = strText.find("*/", i + 2);
            for (size_t j = i; j < std::min(nEnd, strText.size()); ++j) {
                if (strText[j] == '\n') str += '\n';
            }
            str += ' ';
            i = nEnd == std::string::npos ? strText.size() : nEnd + 1;
        } else if (c == '"' || c == '\'') {
            // A literal: nothing in it starts a comment.
            str += c;
            for (++i; i < strText.size() && strText[i] != c && strText[i] != '\n'; ++i) {
                if (strText[i] == '\\' && i + 1 < strText.size()) str += strText[i++];
                str += strText[i];
            }
            if (i < strText.size() && strText[i] == '\n') {
                --i;  // an unended literal: the line break ends the line as any other does
            } else if (i < strText.size()) {
                str += strText[i];
            }
        } else {
            str += c;
        }
    }
    std::vector<std::string> vec;
    size_t nStart = 0;
    for (size_t nEnd; (nEnd = str.find('\n', nStart)) != std::string::npos; nStart = nEnd + 1) {
        vec.push_back(str.substr(nStart, nEnd - nStart));
    }
    vec.push_back(str.substr(nStart));
    return vec;
}

// By line number (from 1), whether a line of a header lies in a preprocessor branch that the
// byte order chooses: #if defined(__LITTLE_ENDIAN_BITFIELD), #if __BYTE_ORDER == __BIG_ENDIAN
// and the like, with their #elif and #else. Such a header places its bit-fields for the
// compiler that reads it.
std::vector<bool> OrderBranchLines(const std::string& strText) {
    std::vector<bool> vecIn = {false};
    std::vector<bool> vecOpen;  // per open #if: whether a condition of its chain names the order
    for (const std::string& strLine : DirectiveLines(strText)) {
        vecIn.push_back(std::find(vecOpen.begin(), vecOpen.end(), true) != vecOpen.end());
        size_t i = strLine.find_first_not_of(" \t");
        if (i == std::string::npos || strLine[i] != '#') continue;
        i = strLine.find_first_not_of(" \t", i + 1);
        if (i == std::string::npos) continue;
        const size_t nWord = strLine.find_first_not_of("abcdefghijklmnopqrstuvwxyz", i);
        const std::string strWord = strLine.substr(i, nWord - i);
        const bool bOrder =
            nWord != std::string::npos && (strLine.find("ENDIAN", nWord) != std::string::npos ||
                                           strLine.find("BYTE_ORDER", nWord) != std::string::npos);
        if (strWord == "if" || strWord == "ifdef" || strWord == "ifndef") {
            vecOpen.push_back(bOrder);
        } else if (strWord == "elif" && !vecOpen.empty()) {
            vecOpen.back() = vecOpen.back() || bOrder;
        } else if (strWord == "endif" && !vecOpen.empty()) {
            vecOpen.pop_back();
        }
    }
    return vecIn;
}

// Each file that the headers include, found as the compiler would look for it, is checked
// before libclang opens any: a FIFO would block the parse and a device never end it. The check
// reads the headers the given folders hold; the system's own are the machine's, not checked.
class IncludeCheck {
  public:
    explicit IncludeCheck(const HeaderOptions& options) {
        auto take = [&](const std::vector<std::string>& vecArgs, const std::string& strFlag,
                        std::vector<std::string>& vecInto) {
            for (size_t i = 0; i < vecArgs.size(); ++i) {
                if (vecArgs[i] == strFlag && i + 1 < vecArgs.size()) {
                    vecInto.push_back(vecArgs[++i]);
                } else if (vecArgs[i].size() > strFlag.size() &&
                           vecArgs[i].compare(0, strFlag.size(), strFlag) == 0) {
                    vecInto.push_back(vecArgs[i].substr(strFlag.size()));
                }
            }
        };
        // The headers' own folders come first, as the parse searches them (see below).
        for (const std::string& str : options.vecHeaders) {
            std::error_code ec;
            m_vecQuoted.push_back(std::filesystem::absolute(str, ec).parent_path().string());
        }
        take(options.vecCompilerArgs, "-iquote", m_vecQuoted);
        m_vecAngled = options.vecIncludeDirs;
        for (const char* sz : {"-I", "-isystem", "-idirafter"}) {
            take(options.vecCompilerArgs, sz, m_vecAngled);
        }
        std::vector<std::string> vecForced;
        take(options.vecCompilerArgs, "-include", vecForced);
        take(options.vecCompilerArgs, "-imacros", vecForced);
        for (const std::string& str : vecForced) Found("--compiler-arg", str, str);
    }

    // Reads a header, bounded, and the headers it includes; returns the header's bytes.
    std::string Check(const std::string& strHeader) {
        std::string strText = ReadBoundedFile(strHeader, "header", kMaxHeaderBytes);
        m_setSeen.insert(Canonical(strHeader));
        Scan(strHeader, strText);
        while (!m_vecQueue.empty()) {
            const std::string strPath = m_vecQueue.back();
            m_vecQueue.pop_back();
            Scan(strPath, ReadBoundedFile(strPath, "header", kMaxHeaderBytes));
        }
        return strText;
    }

  private:
    static std::string Canonical(const std::string& strPath) {
        std::error_code ec;
        const std::filesystem::path path = std::filesystem::canonical(strPath, ec);
        return ec ? strPath : path.string();
    }

    void Scan(const std::string& strPath, const std::string& strText) {
        const std::string strDir = std::filesystem::path(strPath).parent_path().string();
        for (const std::string& strLine : DirectiveLines(strText)) {
            size_t i = strLine.find_first_not_of(" \t");
            if (i == std::string::npos || strLine[i] != '#') continue;
            i = strLine.find_first_not_of(" \t", i + 1);
            if (i == std::string::npos) continue;
            const size_t nWord = strLine.find_first_not_of(
                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_", i);
            const std::string strWord = strLine.substr(i, nWord - i);
            if (strWord == "include" || strWord == "include_next" || strWord == "import") {
                if (!Operand(strPath, strDir, strLine, nWord)) {
                    throw Error("the header " + strPath +
                                " has an #include of a name that a "
                                "macro gives, which cannot be checked before it is parsed: " +
                                Trim(strLine));
                }
            } else if (strWord == "if" || strWord == "elif") {
                // __has_include looks for the file, too.
                for (size_t n = strLine.find("__has_include"); n != std::string::npos;
                     n = strLine.find("__has_include", n + 1)) {
                    size_t j = strLine.find_first_not_of("abcdefghijklmnopqrstuvwxyz_",
                                                         n + std::strlen("__has_include"));
                    j = j == std::string::npos ? j : strLine.find_first_not_of(" \t", j);
                    if (j != std::string::npos && strLine[j] == '(') {
                        Operand(strPath, strDir, strLine, j + 1);
                    }
                }
            }
        }
    }

    // The "name" or <name> at nFrom, looked for and checked; false when there is none.
    bool Operand(const std::string& strPath, const std::string& strDir, const std::string& strLine,
                 size_t nFrom) {
        const size_t i = strLine.find_first_not_of(" \t", nFrom);
        if (i == std::string::npos || (strLine[i] != '"' && strLine[i] != '<')) return false;
        const size_t nEnd = strLine.find(strLine[i] == '"' ? '"' : '>', i + 1);
        if (nEnd == std::string::npos) return false;
        const std::string strName = strLine.substr(i + 1, nEnd - i - 1);
        if (!strName.empty() && strName[0] == '/') {
            Found(strPath, strName, strName);
            return true;
        }
        std::vector<std::string> vecDirs;
        if (strLine[i] == '"') {
            vecDirs.push_back(strDir);
            vecDirs.insert(vecDirs.end(), m_vecQuoted.begin(), m_vecQuoted.end());
        }
        vecDirs.insert(vecDirs.end(), m_vecAngled.begin(), m_vecAngled.end());
        // Every place the name could be found is checked, the later ones too: #include_next
        // goes on to them.
        for (const std::string& str : vecDirs) {
            Found(strPath, strName, (str.empty() ? std::string(".") : str) + "/" + strName);
        }
        return true;
    }

    void Found(const std::string& strIncluder, const std::string& strName,
               const std::string& strCandidate) {
        struct stat st {};
        if (::stat(strCandidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
        if (!S_ISREG(st.st_mode)) {
            const char* szType = S_ISFIFO(st.st_mode)   ? "a FIFO"
                                 : S_ISCHR(st.st_mode)  ? "a character device"
                                 : S_ISBLK(st.st_mode)  ? "a block device"
                                 : S_ISSOCK(st.st_mode) ? "a socket"
                                                        : "not a regular file";
            throw Error("the header " + strIncluder + " includes " + strName + ": " + strCandidate +
                        " is " + szType + ", not a regular file; no header " + "is read from one");
        }
        if (!m_setSeen.insert(Canonical(strCandidate)).second) return;
        if (m_setSeen.size() > kMaxCheckedHeaders) {
            throw Error("the headers include more than " + std::to_string(kMaxCheckedHeaders) +
                        " files");
        }
        m_vecQueue.push_back(strCandidate);
    }

    std::vector<std::string> m_vecQuoted, m_vecAngled;
    std::set<std::string> m_setSeen;
    std::vector<std::string> m_vecQueue;
};

// A struct that cannot be laid out faithfully: named with the member and the reason.
[[noreturn]] void Refuse(const std::string& strStruct, const std::string& strMember,
                         const std::string& strReason) {
    throw Error("cannot lay out " + strStruct +
                (strMember.empty() ? std::string(": it") : ": member " + strMember) + " is " +
                strReason);
}

// The qualified name of a declaration: "sim::OwnshipState". An extern "C" block is no scope.
std::string QualifiedName(CXCursor cursor) {
    std::string strName = Take(Clang().getCursorSpelling(cursor));
    for (CXCursor parent = Clang().getCursorSemanticParent(cursor);;) {
        const CXCursorKind kind = Clang().getCursorKind(parent);
        if (kind == CXCursor_Namespace || kind == CXCursor_StructDecl ||
            kind == CXCursor_ClassDecl || kind == CXCursor_UnionDecl) {
            strName = Take(Clang().getCursorSpelling(parent)) + "::" + strName;
        } else if (kind != CXCursor_LinkageSpec && kind != CXCursor_UnexposedDecl) {
            break;
        }
        parent = Clang().getCursorSemanticParent(parent);
    }
    return strName;
}

// True when a struct's qualified name answers to a name as a user gives it: whole, or its
// last parts ("deep::D" and "D" for "sim::deep::D").
bool NameMatches(const std::string& strQualified, const std::string& strGiven) {
    if (strQualified == strGiven) return true;
    const std::string strTail = "::" + strGiven;
    return strQualified.size() > strTail.size() &&
           strQualified.compare(strQualified.size() - strTail.size(), strTail.size(), strTail) == 0;
}

// The byte order that a member's own type spells: Linux's bitwise types __be16, __be32 and
// __be64 are big-endian whatever the struct is, __le16.. little. Nullopt for any other type.
std::optional<bool> SpelledBigEndian(CXType type) {
    for (int nDepth = 0; nDepth < 64; ++nDepth) {
        if (type.kind == CXType_Elaborated) {
            type = Clang().Type_getNamedType(type);
            continue;
        }
        if (type.kind != CXType_Typedef) return std::nullopt;
        const std::string strName = Take(Clang().getTypedefName(type));
        for (const char* sz : {"__be16", "__be32", "__be64"}) {
            if (strName == sz) return true;
        }
        for (const char* sz : {"__le16", "__le32", "__le64"}) {
            if (strName == sz) return false;
        }
        type = Clang().getTypedefDeclUnderlyingType(Clang().getTypeDeclaration(type));
    }
    return std::nullopt;
}

// A folder of this run's own, removed with what it holds at the end.
struct PrivateFolder {
    std::string strPath;
    PrivateFolder() {
        std::string strTemplate =
            (std::filesystem::temp_directory_path() / "drtool-catalogue-XXXXXX").string();
        if (::mkdtemp(strTemplate.data()) == nullptr) {
            throw Error("cannot make a private folder: " + std::string(std::strerror(errno)));
        }
        strPath = strTemplate;
    }
    ~PrivateFolder() {
        std::error_code ec;
        std::filesystem::remove_all(strPath, ec);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
};

// Collects the fields of one struct, nested structs and arrays of them flattened.
class Flattener {
  public:
    // vecBigEndian: the struct types that are big-endian with all they hold, whatever name
    // they were given by (a tag, a typedef or an alias).
    // parsedBigEndian: whether the headers were parsed for a big-endian machine.
    Flattener(std::string strStruct, const HeaderOptions& options,
              const std::vector<CXType>& vecBigEndian, std::function<bool()> parsedBigEndian,
              Layout& layout)
        : m_strStruct(std::move(strStruct)),
          m_options(options),
          m_vecBigEndian(vecBigEndian),
          m_layout(layout),
          m_parsedBigEndian(std::move(parsedBigEndian)) {}

    // The last member of this name, of a fixed length, is a tail counted by strCount.
    void CountTail(std::string strMember, std::string strCount) {
        m_strTailMember = std::move(strMember);
        m_strCount = std::move(strCount);
    }

    void Record(CXType type, const std::string& strPrefix, uint64_t nOffset, bool bBigEndian) {
        const CXCursor decl = Clang().getTypeDeclaration(type);
        for (const CXType& big : m_vecBigEndian) {
            if (Clang().equalTypes(Clang().getCanonicalType(type), big) != 0) bBigEndian = true;
        }
        // libclang calls back through C frames: a refusal is carried past them, not thrown.
        struct Visit {
            Flattener* pThis;
            const std::string* pPrefix;
            uint64_t nOffset;
            bool bBigEndian;
            std::exception_ptr pError;
        } visit{this, &strPrefix, nOffset, bBigEndian, nullptr};
        Clang().visitChildren(
            decl,
            [](CXCursor cursor, CXCursor, CXClientData pData) {
                auto& v = *static_cast<Visit*>(pData);
                const CXCursorKind kind = Clang().getCursorKind(cursor);
                const char* szWhy = nullptr;
                if (kind == CXCursor_CXXBaseSpecifier) {
                    szWhy = " has a base class, whose place the catalogue cannot name";
                } else if ((kind == CXCursor_CXXMethod || kind == CXCursor_Destructor) &&
                           Clang().CXXMethod_isVirtual(cursor) != 0) {
                    // The compiler puts a vtable pointer in each object: an address of the
                    // sending program, no value of the message.
                    szWhy =
                        " has virtual functions: the compiler adds a vtable pointer, an "
                        "address in the sending program that no message carries a value in";
                }
                if (szWhy == nullptr) return CXChildVisit_Continue;
                v.pError = std::make_exception_ptr(Error(
                    "cannot lay out " + v.pThis->m_strStruct + ": " +
                    (v.pPrefix->empty() ? std::string("it")
                                        : "member " + v.pPrefix->substr(0, v.pPrefix->size() - 1)) +
                    szWhy));
                return CXChildVisit_Break;
            },
            &visit);
        if (visit.pError) std::rethrow_exception(visit.pError);
        Clang().Type_visitFields(
            type,
            [](CXCursor cursor, CXClientData pData) {
                auto& v = *static_cast<Visit*>(pData);
                try {
                    v.pThis->Member(cursor, *v.pPrefix, v.nOffset, v.bBigEndian);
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
    void Member(CXCursor cursor, const std::string& strPrefix, uint64_t nBase, bool bBigEndian) {
        const std::string strSpelling = Take(Clang().getCursorSpelling(cursor));
        const std::string strName = strPrefix + strSpelling;
        // The compiler takes '$' and letters beyond ASCII; a catalogue takes identifiers only.
        if (!strSpelling.empty() && !IsFieldName(strSpelling)) {
            Refuse(m_strStruct, TerminalText(strName),
                   "named with more than letters, digits and _");
        }
        if (Clang().Cursor_isBitField(cursor)) {
            // An unnamed bit-field only pads.
            if (!strSpelling.empty()) BitField(cursor, strName, nBase, bBigEndian);
            return;
        }
        const long long nBits = Clang().Cursor_getOffsetOfField(cursor);
        if (nBits < 0 || nBits % 8 != 0) Refuse(m_strStruct, strName, "at no byte offset");
        const uint64_t nOffset = nBase + static_cast<uint64_t>(nBits / 8);
        const CXType type = Clang().getCursorType(cursor);
        // An anonymous struct or union member lends its fields to the enclosing struct.
        if (strSpelling.empty() && Clang().getCanonicalType(type).kind == CXType_Record) {
            Record(Clang().getCanonicalType(type), strPrefix, nOffset, bBigEndian);
            return;
        }
        const CXTypeKind kind = Clang().getCanonicalType(type).kind;
        if (strPrefix.empty() && !m_bElement &&
            (kind == CXType_IncompleteArray ||
             (kind == CXType_ConstantArray && strSpelling == m_strTailMember))) {
            TailOf(type, strName, nOffset, bBigEndian);
            return;
        }
        Value(type, strName, nOffset, bBigEndian);
    }

    // The struct's last member, an array of as many elements as the message holds.
    void TailOf(CXType written, const std::string& strName, uint64_t nOffset, bool bBigEndian) {
        CXType type = written;
        while (type.kind == CXType_Elaborated || type.kind == CXType_Typedef) {
            type = type.kind == CXType_Elaborated
                       ? Clang().Type_getNamedType(type)
                       : Clang().getTypedefDeclUnderlyingType(Clang().getTypeDeclaration(type));
        }
        if (type.kind != CXType_IncompleteArray && type.kind != CXType_ConstantArray) {
            type = Clang().getCanonicalType(written);
        }
        const CXType writtenElement = Clang().getArrayElementType(type);
        const CXType element = Clang().getCanonicalType(writtenElement);
        const long long nSize = Clang().Type_getSizeOf(element);
        if (nSize <= 0) Refuse(m_strStruct, strName, "an array of elements of no size");
        if (element.kind == CXType_ConstantArray || element.kind == CXType_IncompleteArray) {
            Refuse(m_strStruct, strName, "an array of arrays, which a tail does not take");
        }
        if (nOffset + static_cast<uint64_t>(nSize) > kMaxStored) {
            Refuse(m_strStruct, strName, "an array that begins past what a record keeps");
        }
        Tail tail;
        tail.strName = strName;
        tail.nOffset = static_cast<uint32_t>(nOffset);
        tail.nElementSize = static_cast<uint32_t>(nSize);
        tail.strCount = m_strCount;
        Layout elementLayout;
        Flattener flattener(m_strStruct, m_options, m_vecBigEndian, m_parsedBigEndian,
                            elementLayout);
        flattener.m_bElement = true;
        if (element.kind == CXType_Record) {
            flattener.Record(element, "", 0, bBigEndian);
        } else {
            flattener.Value(writtenElement, "", 0, bBigEndian);
        }
        tail.vecFields = std::move(elementLayout.vecFields);
        std::stable_sort(tail.vecFields.begin(), tail.vecFields.end(),
                         [](const Field& a, const Field& b) { return a.nOffset < b.nOffset; });
        m_layout.tail = std::move(tail);
    }

    // A bit-field's bits where the compiler puts them. A big-endian struct's are placed as a
    // compiler for a big-endian machine places them, from the most significant bit down; but
    // one declared in a branch that the byte order chooses is as the parse placed it, for the
    // header wrote that branch for this compiler and gives the same bytes on either machine.
    void BitField(CXCursor cursor, const std::string& strName, uint64_t nBase, bool bBigEndian) {
        const long long nBit = Clang().Cursor_getOffsetOfField(cursor);
        const int nWidth = Clang().getFieldDeclBitWidth(cursor);
        if (nBit < 0 || nWidth <= 0) Refuse(m_strStruct, strName, "a bit-field at no known place");
        const uint64_t nAt = nBase * 8 + static_cast<uint64_t>(nBit);
        if (nAt % 8 + static_cast<uint64_t>(nWidth) > 64) {
            Refuse(m_strStruct, strName, "a bit-field whose bits reach over more than 8 bytes");
        }
        const CXType written = Clang().getCursorType(cursor);
        Field field;
        field.strName = strName;
        field.nOffset = static_cast<uint32_t>(nAt / 8);
        field.nBitOffset = static_cast<uint8_t>(nAt % 8);
        field.nBitWidth = static_cast<uint8_t>(nWidth);
        Scalar(Clang().getCanonicalType(written), strName, field);
        field.bBigEndian = InOrderBranch(cursor) ? m_parsedBigEndian()
                                                 : SpelledBigEndian(written).value_or(bBigEndian);
        m_layout.vecFields.push_back(std::move(field));
    }

    bool InOrderBranch(CXCursor cursor) {
        CXFile file = nullptr;
        unsigned nLine = 0;
        Clang().getSpellingLocation(Clang().getCursorLocation(cursor), &file, &nLine, nullptr,
                                    nullptr);
        if (file == nullptr) return false;
        const std::string strFile = Take(Clang().getFileName(file));
        auto it = m_mapBranches.find(strFile);
        if (it == m_mapBranches.end()) {
            size_t nSize = 0;
            const char* p =
                Clang().getFileContents(Clang().Cursor_getTranslationUnit(cursor), file, &nSize);
            it = m_mapBranches
                     .emplace(strFile, OrderBranchLines(p == nullptr ? "" : std::string(p, nSize)))
                     .first;
        }
        return nLine < it->second.size() && it->second[nLine];
    }

    // The type as written, typedefs kept, so that a __be16 is seen as one.
    void Value(CXType written, const std::string& strName, uint64_t nOffset, bool bBigEndian) {
        const CXType type = Clang().getCanonicalType(written);
        switch (type.kind) {
            case CXType_Record:
                Record(type, strName + ".", nOffset, bBigEndian);
                return;
            case CXType_Pointer:
            case CXType_BlockPointer:
            case CXType_MemberPointer:
            case CXType_LValueReference:
            case CXType_RValueReference:
                Refuse(m_strStruct, strName, "a pointer, whose target the message does not hold");
            case CXType_IncompleteArray:
                Refuse(m_strStruct, strName,
                       "a flexible array inside a member, where no tail can begin");
            case CXType_ConstantArray:
                Array(written, strName, nOffset, bBigEndian);
                return;
            default:
                break;
        }
        Field field;
        field.strName = strName;
        field.nOffset = static_cast<uint32_t>(nOffset);
        Scalar(type, strName, field);
        SetOrder(written, bBigEndian, field);
        m_layout.vecFields.push_back(std::move(field));
    }

    static void SetOrder(CXType written, bool bBigEndian, Field& field) {
        // A single byte has no order: the catalogue says none.
        field.bBigEndian = SpelledBigEndian(written).value_or(bBigEndian) && field.IsNumber() &&
                           field.ElementSize() > 1;
    }

    void Array(CXType written, const std::string& strName, uint64_t nOffset, bool bBigEndian) {
        // An array's element type keeps its typedef only when taken from the written type.
        CXType type = written;
        while (type.kind == CXType_Elaborated || type.kind == CXType_Typedef) {
            type = type.kind == CXType_Elaborated
                       ? Clang().Type_getNamedType(type)
                       : Clang().getTypedefDeclUnderlyingType(Clang().getTypeDeclaration(type));
        }
        if (type.kind != CXType_ConstantArray) type = Clang().getCanonicalType(written);
        const CXType writtenElement = Clang().getArrayElementType(type);
        const CXType element = Clang().getCanonicalType(writtenElement);
        const long long nCount = Clang().getArraySize(type);
        const long long nSize = Clang().Type_getSizeOf(element);
        if (nCount <= 0 || nSize <= 0) Refuse(m_strStruct, strName, "an array of no size");
        // char[N] is a text; arrays of numbers stay one field; anything else is one field or
        // struct per element.
        if (element.kind == CXType_Char_S || element.kind == CXType_Char_U) {
            Field field;
            field.strName = strName;
            field.nOffset = static_cast<uint32_t>(nOffset);
            field.scalar = Scalar::Char;
            field.nCount = static_cast<uint32_t>(nCount);
            field.coding = m_options.text;
            m_layout.vecFields.push_back(std::move(field));
            return;
        }
        if (element.kind != CXType_Record && element.kind != CXType_ConstantArray &&
            element.kind != CXType_Pointer && element.kind != CXType_IncompleteArray) {
            Field field;
            field.strName = strName;
            field.nOffset = static_cast<uint32_t>(nOffset);
            Scalar(element, strName, field);
            SetOrder(writtenElement, bBigEndian, field);
            field.nCount = static_cast<uint32_t>(nCount);
            m_layout.vecFields.push_back(std::move(field));
            return;
        }
        for (long long i = 0; i < nCount; ++i) {
            Value(writtenElement, strName + "[" + std::to_string(i) + "]",
                  nOffset + static_cast<uint64_t>(i * nSize), bBigEndian);
        }
    }

    void Scalar(CXType type, const std::string& strName, Field& field) {
        const long long nSize = Clang().Type_getSizeOf(type);
        const bool bEnum = type.kind == CXType_Enum;
        const CXType integer = bEnum ? Clang().getCanonicalType(Clang().getEnumDeclIntegerType(
                                           Clang().getTypeDeclaration(type)))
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
                for (const auto& item : field.vecEnum) {
                    if (!IsFieldName(item.second)) {
                        Refuse(m_strStruct, strName,
                               "of an enum whose name " + TerminalText(item.second) +
                                   " holds more than letters, digits and _");
                    }
                }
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
               "of an unknown type '" + Take(Clang().getTypeSpelling(type)) + "'");
    }

    static void Enumerators(CXType type, Field& field) {
        Clang().visitChildren(
            Clang().getTypeDeclaration(type),
            [](CXCursor cursor, CXCursor, CXClientData pData) {
                auto& f = *static_cast<Field*>(pData);
                if (Clang().getCursorKind(cursor) == CXCursor_EnumConstantDecl) {
                    const bool bSigned = f.scalar <= drtool::Scalar::I64;
                    const int64_t nValue =
                        bSigned ? Clang().getEnumConstantDeclValue(cursor)
                                : static_cast<int64_t>(
                                      Clang().getEnumConstantDeclUnsignedValue(cursor));
                    f.vecEnum.emplace_back(nValue, Take(Clang().getCursorSpelling(cursor)));
                }
                return CXChildVisit_Continue;
            },
            &field);
        std::stable_sort(field.vecEnum.begin(), field.vecEnum.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }

    std::string m_strStruct;
    const HeaderOptions& m_options;
    const std::vector<CXType>& m_vecBigEndian;
    Layout& m_layout;
    std::string m_strTailMember, m_strCount;  // CountTail's
    bool m_bElement = false;                  // laying out a tail's element: no tail in it
    std::function<bool()> m_parsedBigEndian;
    std::map<std::string, std::vector<bool>> m_mapBranches;  // OrderBranchLines by file
};

// The struct types defined in the headers by their names, plain and qualified, nested ones
// too; a typedef of a struct and a C++ alias of one count under their own names.
void CollectStructs(CXCursor root, std::vector<std::pair<std::string, CXType>>& vecFound) {
    Clang().visitChildren(
        root,
        [](CXCursor cursor, CXCursor, CXClientData pData) {
            auto& vec = *static_cast<std::vector<std::pair<std::string, CXType>>*>(pData);
            switch (Clang().getCursorKind(cursor)) {
                case CXCursor_Namespace:
                case CXCursor_LinkageSpec:
                // libclang shows an extern "C" block as an unexposed declaration.
                case CXCursor_UnexposedDecl:
                    return CXChildVisit_Recurse;
                case CXCursor_StructDecl:
                case CXCursor_ClassDecl:
                case CXCursor_UnionDecl:
                    if (Clang().isCursorDefinition(cursor) != 0 &&
                        !Take(Clang().getCursorSpelling(cursor)).empty()) {
                        vec.emplace_back(QualifiedName(cursor), Clang().getCursorType(cursor));
                    }
                    // The structs and typedefs declared inside it.
                    return CXChildVisit_Recurse;
                case CXCursor_TypedefDecl:
                case CXCursor_TypeAliasDecl: {
                    const CXType type =
                        Clang().getCanonicalType(Clang().getTypedefDeclUnderlyingType(cursor));
                    if (type.kind == CXType_Record) vec.emplace_back(QualifiedName(cursor), type);
                    return CXChildVisit_Continue;
                }
                default:
                    return CXChildVisit_Continue;
            }
        },
        &vecFound);
}

void CheckHeaderOptions(const HeaderOptions& options) {
    if (options.vecHeaders.empty()) throw BadValue("no header given");
    if (options.strLanguage != "c" && options.strLanguage != "c++") {
        throw BadValue("unknown language '" + options.strLanguage + "': c or c++");
    }
}

// The headers parsed by libclang as one translation unit that includes every header, as a
// source file of the simulator would. It names them by links of its own in a private folder,
// so that no path of a user, which could hold a quote or a line break, becomes source text;
// each header's own folder is searched as if the header were read from there. Throws Error
// with the compiler's messages when they do not compile.
class ParsedHeaders {
  public:
    explicit ParsedHeaders(const HeaderOptions& options)
        : m_strMain(m_folder.strPath +
                    (options.strLanguage == "c" ? "/catalogue.c" : "/catalogue.cpp")) {
        std::vector<std::string> vecArgs = {"-x", options.strLanguage};
        std::string strSource;
        for (size_t i = 0; i < options.vecHeaders.size(); ++i) {
            const std::string& strHeader = options.vecHeaders[i];
            const std::string strLink = "h" + std::to_string(i + 1) + ".h";
            std::error_code ec;
            const std::filesystem::path target = std::filesystem::absolute(strHeader, ec);
            if (!ec) std::filesystem::create_symlink(target, m_folder.strPath + "/" + strLink, ec);
            if (ec) throw Error("cannot read the header " + strHeader + ": " + ec.message());
            strSource += "#include \"" + strLink + "\"\n";
            vecArgs.push_back("-iquote");
            vecArgs.push_back(target.parent_path().string());
            m_vecLinks.emplace_back(m_folder.strPath + "/" + strLink, strHeader);
        }
        if (!options.strStandard.empty()) vecArgs.push_back("-std=" + options.strStandard);
        for (const std::string& str : options.vecIncludeDirs) vecArgs.push_back("-I" + str);
        for (const std::string& str : options.vecDefines) vecArgs.push_back("-D" + str);
        vecArgs.insert(vecArgs.end(), options.vecCompilerArgs.begin(),
                       options.vecCompilerArgs.end());
        m_unit.reset(Parse(vecArgs, m_strMain, strSource));
        if (const std::string strErrors = Errors(); !strErrors.empty()) {
            throw Error("the headers do not compile:" + strErrors);
        }
        m_vecArgs = std::move(vecArgs);
    }
    CXTranslationUnit Unit() const { return m_unit.get(); }

    // True when the headers were parsed for a big-endian machine (--compiler-arg=--target=...):
    // the compiler itself tells, in a source of its own parsed with the same options.
    bool BigEndian() const {
        if (m_optBigEndian) return *m_optBigEndian;
        const std::unique_ptr<CXTranslationUnitImpl, void (*)(CXTranslationUnit)> unit(
            Parse(m_vecArgs, m_folder.strPath + "/order.c",
                  "#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__\n"
                  "enum drtool_order { drtool_big_endian = 1 };\n#else\n"
                  "enum drtool_order { drtool_big_endian = 0 };\n#endif\n"),
            Clang().disposeTranslationUnit);
        bool bBig = false;
        Clang().visitChildren(
            Clang().getTranslationUnitCursor(unit.get()),
            [](CXCursor cursor, CXCursor, CXClientData pData) {
                const CXCursorKind kind = Clang().getCursorKind(cursor);
                if (kind == CXCursor_EnumDecl &&
                    Take(Clang().getCursorSpelling(cursor)) == "drtool_order") {
                    return CXChildVisit_Recurse;
                }
                if (kind == CXCursor_EnumConstantDecl) {
                    *static_cast<bool*>(pData) = Clang().getEnumConstantDeclValue(cursor) == 1;
                    return CXChildVisit_Break;
                }
                return CXChildVisit_Continue;
            },
            &bBig);
        m_optBigEndian = bBig;
        return bBig;
    }

    // Every file the parse read but the source it made and its links to the headers: the
    // files the headers include, directly or not, system headers too.
    std::vector<std::string> Included() const {
        struct Found {
            const std::string& strFolder;
            std::vector<std::string> vec;
        } found{m_folder.strPath + "/", {}};
        Clang().getInclusions(
            m_unit.get(),
            [](CXFile file, CXSourceLocation*, unsigned, CXClientData pData) {
                auto& into = *static_cast<Found*>(pData);
                std::string strFile = Take(Clang().getFileName(file));
                if (strFile.compare(0, into.strFolder.size(), into.strFolder) != 0) {
                    into.vec.push_back(std::move(strFile));
                }
            },
            &found);
        return found.vec;
    }

  private:
    CXTranslationUnit Parse(const std::vector<std::string>& vecArgs, const std::string& strMain,
                            const std::string& strSource) const {
        std::vector<const char*> vecArgv;
        for (const std::string& str : vecArgs) vecArgv.push_back(str.c_str());
        const char* const szMain = strMain.c_str();
        CXUnsavedFile unsaved{szMain, strSource.c_str(),
                              static_cast<unsigned long>(strSource.size())};
        CXTranslationUnit pUnit = nullptr;
        const CXErrorCode code = Clang().parseTranslationUnit2(
            m_index.get(), szMain, vecArgv.data(), static_cast<int>(vecArgv.size()), &unsaved, 1,
            CXTranslationUnit_SkipFunctionBodies | CXTranslationUnit_Incomplete, &pUnit);
        if (code != CXError_Success || pUnit == nullptr) {
            throw Error("the headers could not be parsed (libclang error " +
                        std::to_string(static_cast<int>(code)) + ")");
        }
        return pUnit;
    }

    // The compiler's errors, a line each, with the headers named as the user named them.
    std::string Errors() const {
        std::string strErrors;
        for (unsigned i = 0; i < Clang().getNumDiagnostics(m_unit.get()); ++i) {
            CXDiagnostic diag = Clang().getDiagnostic(m_unit.get(), i);
            if (Clang().getDiagnosticSeverity(diag) >= CXDiagnostic_Error) {
                std::string strDiag = Take(Clang().formatDiagnostic(
                    diag, CXDiagnostic_DisplaySourceLocation | CXDiagnostic_DisplayColumn));
                // The compiler names the headers by their links: the user's names are shown.
                for (const auto& [strLink, strHeader] : m_vecLinks) {
                    for (size_t n; (n = strDiag.find(strLink)) != std::string::npos;) {
                        strDiag.replace(n, strLink.size(), strHeader);
                    }
                }
                if (strDiag.compare(0, m_folder.strPath.size(), m_folder.strPath) == 0) {
                    strDiag = "drtool-catalogue" + strDiag.substr(m_strMain.size());
                }
                strErrors += "\n  " + strDiag;
            }
            Clang().disposeDiagnostic(diag);
        }
        return strErrors;
    }

    const PrivateFolder m_folder;
    const std::string m_strMain;
    std::vector<std::pair<std::string, std::string>> m_vecLinks;  // link, header as named
    std::unique_ptr<void, void (*)(CXIndex)> m_index{Clang().createIndex(0, 0),
                                                     Clang().disposeIndex};
    std::unique_ptr<CXTranslationUnitImpl, void (*)(CXTranslationUnit)> m_unit{
        nullptr, Clang().disposeTranslationUnit};
    std::vector<std::string> m_vecArgs;
    mutable std::optional<bool> m_optBigEndian;
};

// A name that no struct of the headers answers to: the caller's mistake.
class NoSuchStruct : public BadValue {
  public:
    using BadValue::BadValue;
};

// The structs of a translation unit, found by the names bindings give them.
class StructIndex {
  public:
    explicit StructIndex(CXCursor root) { CollectStructs(root, m_vecStructs); }

    // The one struct a name gives; a plain name that two namespaces define is refused with
    // both, for the first one found could be the wrong one. Throws Error, and NoSuchStruct
    // for a name that none answers to.
    const CXType& Find(const std::string& strGiven) const {
        const std::pair<std::string, CXType>* pFound = nullptr;
        for (const auto& item : m_vecStructs) {
            if (!NameMatches(item.first, strGiven)) continue;
            if (pFound != nullptr && Clang().equalTypes(pFound->second, item.second) == 0) {
                throw Error("struct " + strGiven + " is ambiguous: " + pFound->first + " and " +
                            item.first + "; name it with its namespace");
            }
            if (pFound == nullptr) pFound = &item;
        }
        if (pFound == nullptr) throw NoSuchStruct("no struct " + strGiven + " in the headers");
        return pFound->second;
    }

  private:
    std::vector<std::pair<std::string, CXType>> m_vecStructs;
};

// The catalogue's entry of one binding: its struct's every field, in the order of their
// offsets. Throws Error for a struct that cannot be laid out faithfully.
// Where a binding's struct is chosen: its field's place, and the value, a number or one of the
// field's enumerators.
Catalogue::When Choice(const Binding& binding, const Layout& layout) {
    const std::string strBinding = BindingText(binding);
    const Field* pField = layout.FixedInteger(binding.strField);
    if (pField == nullptr) {
        throw BadValue("binding " + strBinding + ": " + binding.strField +
                       " is no integer field of the fixed part of " + binding.strStruct);
    }
    Catalogue::When when;
    when.nOffset = pField->nOffset;
    when.scalar = pField->scalar;
    when.bBigEndian = pField->bBigEndian;
    if (const std::optional<int64_t> nEnum = pField->EnumValue(binding.strValue)) {
        when.nValue = *nEnum;
    } else if (!(binding.strValue.compare(0, 2, "0x") == 0
                     ? ParseInt64(binding.strValue.substr(2), when.nValue, 16)
                     : ParseInt64(binding.strValue, when.nValue))) {
        std::string strNames;
        for (const auto& item : pField->vecEnum) strNames += " " + item.second;
        throw BadValue("binding " + strBinding + ": '" + binding.strValue + "' is no number" +
                       (strNames.empty() ? std::string()
                                         : " nor a name of " + binding.strField + ":" + strNames));
    }
    return when;
}

// A tail the options give a struct: its last member and the field that counts it.
struct TailCount {
    CXType type;
    std::string strText, strMember, strCount;
};

Catalogue::Entry LayOut(const Binding& binding, const CXType& type, const HeaderOptions& options,
                        const std::vector<CXType>& vecBigEndian,
                        const std::function<bool()>& parsedBigEndian,
                        const std::vector<TailCount>& vecCounts) {
    const long long nSize = Clang().Type_getSizeOf(type);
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
    Flattener flattener(binding.strStruct, options, vecBigEndian, parsedBigEndian, entry.layout);
    const TailCount* pCount = nullptr;
    for (const TailCount& count : vecCounts) {
        if (Clang().equalTypes(Clang().getCanonicalType(type), count.type) == 0) continue;
        pCount = &count;
        flattener.CountTail(count.strMember, count.strCount);
    }
    flattener.Record(type, "", 0, options.bBigEndian);
    std::stable_sort(entry.layout.vecFields.begin(), entry.layout.vecFields.end(),
                     [](const Field& a, const Field& b) { return a.nOffset < b.nOffset; });
    Layout& layout = entry.layout;
    if (pCount != nullptr && (!layout.tail || layout.tail->strName != pCount->strMember)) {
        throw BadValue("--count " + pCount->strText + ": " + pCount->strMember +
                       " is no array member of " + binding.strStruct);
    }
    if (layout.tail) {
        // The fixed part ends where the tail begins, and the tail is the last member.
        for (const Field& field : layout.vecFields) {
            if (field.nOffset + field.Size() > layout.tail->nOffset) {
                Refuse(binding.strStruct, layout.tail->strName,
                       "an array that --count names, but not the last member");
            }
        }
        layout.nSize = std::min(layout.nSize, layout.tail->nOffset);
        if (pCount != nullptr) {
            if (layout.FixedInteger(pCount->strCount) == nullptr) {
                throw BadValue("--count " + pCount->strText + ": " + pCount->strCount +
                               " is no integer field of " + binding.strStruct);
            }
        }
        layout.SpreadTail();
    }
    if (!binding.strField.empty()) entry.when = Choice(binding, layout);
    return entry;
}

// "STRUCT.ARRAY=FIELD", with the struct found by any of its names.
TailCount ParseCount(const std::string& strText, const StructIndex& structs) {
    const size_t nEq = strText.find('=');
    const size_t nDot = strText.rfind('.', nEq);
    if (nEq == std::string::npos || nDot == std::string::npos || nDot == 0 ||
        !IsStructName(strText.substr(0, nDot)) ||
        !IsFieldName(strText.substr(nDot + 1, nEq - nDot - 1)) ||
        !IsFieldName(strText.substr(nEq + 1))) {
        throw BadValue("bad --count '" + strText +
                       "': STRUCT.ARRAY=FIELD, as EntityState.params=nParams");
    }
    return {Clang().getCanonicalType(structs.Find(strText.substr(0, nDot))), strText,
            strText.substr(nDot + 1, nEq - nDot - 1), strText.substr(nEq + 1)};
}

}  // namespace

Binding ParseBinding(const std::string& strText) {
    // A struct's name holds no ']': the last "]=" ends the choice.
    const size_t nOpen = strText.find('[');
    const size_t nClose = nOpen == std::string::npos ? nOpen : strText.rfind("]=");
    const size_t nEq = nOpen == std::string::npos ? strText.find('=') : nClose + 1;
    if (nEq == std::string::npos || (nOpen != std::string::npos && nClose == std::string::npos) ||
        nClose < nOpen || Trim(strText.substr(nEq + 1)).empty()) {
        throw BadValue("bad binding '" + strText +
                       "': [KIND:]COMMAND[FIELD=VALUE]=STRUCT, as 0x2001=OwnshipState");
    }
    Binding binding;
    std::string strCommand = Trim(strText.substr(0, nOpen == std::string::npos ? nEq : nOpen));
    if (nOpen != std::string::npos) {
        const std::string strChoice = strText.substr(nOpen + 1, nClose - nOpen - 1);
        const size_t nIs = strChoice.rfind('=');
        if (nIs != std::string::npos) {
            binding.strField = Trim(strChoice.substr(0, nIs));
            binding.strValue = Trim(strChoice.substr(nIs + 1));
        }
        if (!IsFieldName(binding.strField) || binding.strValue.empty()) {
            throw BadValue("bad binding '" + strText + "': the choice '" + strChoice +
                           "' is no FIELD=VALUE, as header.pduType=1");
        }
    }
    if (const size_t nColon = strCommand.find(':'); nColon != std::string::npos) {
        binding.nKind = KindFromText(strCommand.substr(0, nColon));
        strCommand = strCommand.substr(nColon + 1);
    }
    binding.nCommand = CommandFromText(strCommand);
    binding.strStruct = Trim(strText.substr(nEq + 1));
    if (!IsStructName(binding.strStruct)) {
        throw BadValue("bad binding '" + strText + "': '" + binding.strStruct +
                       "' is no struct's name, as OwnshipState or sim::OwnshipState");
    }
    return binding;
}

std::vector<Binding> ReadBindFile(const std::string& strPath) {
    std::istringstream in(ReadBoundedFile(strPath, "bind file", kMaxBindFileBytes));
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

std::string BindingText(const Binding& binding) {
    return (binding.nKind != 0 ? std::string(Kind(binding.nKind).szName) + ":" : std::string()) +
           FormatCommand(binding.nCommand) +
           (binding.strField.empty() ? "" : "[" + binding.strField + "=" + binding.strValue + "]") +
           "=" + binding.strStruct;
}

Catalogue CatalogueFromHeaders(const HeaderOptions& options,
                               const std::vector<Binding>& vecBindings,
                               std::vector<std::string>* pRefused,
                               std::vector<std::string>* pIncluded) {
    CheckHeaderOptions(options);
    // Every header and what it includes is checked before libclang opens any of them.
    IncludeCheck check(options);
    std::vector<std::string> vecSha;
    for (const std::string& strHeader : options.vecHeaders) {
        vecSha.push_back(Sha256(check.Check(strHeader)));
    }
    const ParsedHeaders parsed(options);
    if (pIncluded != nullptr) *pIncluded = parsed.Included();
    const StructIndex structs(Clang().getTranslationUnitCursor(parsed.Unit()));
    std::vector<CXType> vecBigEndian;
    for (const std::string& str : options.vecBigEndian) {
        vecBigEndian.push_back(Clang().getCanonicalType(structs.Find(str)));
    }
    std::vector<TailCount> vecCounts;
    for (const std::string& str : options.vecCounts) vecCounts.push_back(ParseCount(str, structs));
    Catalogue cat;
    Provenance made;
    for (size_t i = 0; i < options.vecHeaders.size(); ++i) {
        made.vecHeaders.push_back({options.vecHeaders[i], vecSha[i]});
    }
    made.bBigEndian = options.bBigEndian;
    made.vecBigEndian = options.vecBigEndian;
    made.vecCounts = options.vecCounts;
    for (const Binding& binding : vecBindings) {
        try {
            cat.Add(LayOut(
                binding, structs.Find(binding.strStruct), options, vecBigEndian,
                [&parsed] { return parsed.BigEndian(); }, vecCounts));
            made.vecBindings.push_back(BindingText(binding));
        } catch (const NoSuchStruct& e) {
            if (pRefused == nullptr) throw;
            pRefused->push_back(e.what());
        } catch (const BadValue&) {
            throw;
        } catch (const Error& e) {
            if (pRefused == nullptr) throw;
            pRefused->push_back(e.what());
        }
    }
    cat.SetMade(std::move(made));
    return cat;
}

}  // namespace drtool
