# The word being completed: a verb first, then the verb's options, an option's value (one of
# its fixed values, a field of the catalogue in use after --field, else a file name), or a
# recording (*.db files and the folders that may hold them).

# MESSAGE.FIELD for each field of the catalogue files given, read as JSON character by
# character (strings, nesting, keys), so that any layout of the file reads alike. Only names
# made of identifier characters, dots and brackets are kept: a catalogue from elsewhere puts
# nothing else on the command line.
_drtool_catalogue_fields() {
    awk '
    function open_() { stack[++depth] = key; key = ""; if (depth == 3 && stack[2] == "messages") { msg = ""; nf = 0 } }
    function close_(  i) {
        if (depth == 3 && stack[2] == "messages") for (i = 1; i <= nf; ++i) if (msg != "") print msg "." f[i]
        --depth; key = ""
    }
    function done(s) {
        if (!after_colon) { pending = s; return }
        if (lastkey == "name" && depth == 3 && stack[2] == "messages") msg = s
        if (lastkey == "name" && depth == 5 && stack[4] == "fields" && stack[2] == "messages") f[++nf] = s
        after_colon = 0
    }
    {
        n = length($0)
        for (p = 1; p <= n; ++p) {
            c = substr($0, p, 1)
            if (instr) {
                if (esc && c == "u") {
                    # \uXXXX: an ASCII character as itself, any other as one that no name holds
                    v = 0
                    for (k = 1; k <= 4; ++k) v = v * 16 + index("0123456789abcdef", tolower(substr($0, p + k, 1))) - 1
                    buf = buf (v >= 32 && v < 127 ? sprintf("%c", v) : " ")
                    p += 4; esc = 0
                } else if (esc) { esc = 0; buf = buf c } else if (c == "\\") esc = 1
                else if (c == "\"") { instr = 0; done(buf) } else buf = buf c
                continue
            }
            if (c == "\"") { instr = 1; buf = "" }
            else if (c == ":") { lastkey = pending; key = pending; after_colon = 1 }
            else if (c == "{" || c == "[") { open_(); after_colon = 0 }
            else if (c == "}" || c == "]") { close_(); after_colon = 0 }
            else if (c == ",") { after_colon = 0; key = "" }
        }
    }' "$@" 2>/dev/null | grep -E '^[A-Za-z_][A-Za-z0-9_.]*(\[[0-9]+\])*(\.[A-Za-z_][A-Za-z0-9_]*(\[[0-9]+\])*)*$'
}

# The catalogue in use, as drtool chooses it: every --catalogue on the line; else the files
# DRTOOL_CATALOGUE lists, parted by ':'; else catalogue.json beside the first recording named.
_drtool_catalogues() {
    local i word files=() recording=""
    for ((i = 1; i < COMP_CWORD; ++i)); do
        word=${COMP_WORDS[i]}
        if [[ $word == --catalogue ]] && ((i + 1 < COMP_CWORD)); then
            files+=("${COMP_WORDS[i + 1]}")
        elif [[ $word == --catalogue=* ]]; then
            files+=("${word#--catalogue=}")
        elif [[ -z $recording && $word == *.db && ${COMP_WORDS[i - 1]} != -* ]]; then
            recording=${word#*=}
        fi
    done
    if ((${#files[@]} == 0)) && [ -n "${DRTOOL_CATALOGUE-}" ]; then
        IFS=: read -r -a files <<<"$DRTOOL_CATALOGUE"
    fi
    if ((${#files[@]} == 0)) && [ -n "$recording" ]; then
        files=("$(dirname -- "$recording")/catalogue.json")
    fi
    for word in "${files[@]}"; do
        word=${word/#\~/$HOME}
        [ -f "$word" ] && printf '%s\n' "$word"
    done
}

# Offers the words that begin as $2 does; $1 goes before each, $3 after.
_drtool_offer() {
    local head=$1 item=$2 tail=$3 word
    shift 3
    for word; do [[ $word == "$item"* ]] && COMPREPLY+=("$head$word$tail"); done
}

_drtool() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} verb="" i
    for ((i = 1; i < COMP_CWORD; ++i)); do
        case ${COMP_WORDS[i]} in
        -*) ;;
        *) verb=${COMP_WORDS[i]}; break ;;
        esac
    done
    local options valued
    _drtool_options "$verb"
    COMPREPLY=()
    # bash parts "--format=cs" into "--format" "=" "cs", and "udp-out:udp-in" at its colon.
    local option=$prev side=""
    if [[ $prev == = ]] && ((COMP_CWORD >= 2)); then
        option=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $prev == : ]] && ((COMP_CWORD >= 3)); then
        option=${COMP_WORDS[COMP_CWORD - 3]} side=input
    elif [[ $cur == : ]] && ((COMP_CWORD >= 2)); then
        option=${COMP_WORDS[COMP_CWORD - 2]} side=input cur=""
    fi
    if [ -z "$verb" ]; then
        case $cur in
        -*) mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur") ;;
        *) mapfile -t COMPREPLY < <(compgen -W "$_drtool_verbs" -- "$cur") ;;
        esac
    elif [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    elif [[ $verb == replay && $option == --from && ($side == input || $cur == b*) ]]; then
        # bookmark:TEXT of the file that --bookmarks names, as replay writes it (a text a line);
        # after "bookmark:" bash has parted at the colon, the texts alone.
        local file="" j texts=()
        for ((j = 1; j < COMP_CWORD - 1; ++j)); do
            [[ ${COMP_WORDS[j]} == --bookmarks ]] && file=${COMP_WORDS[j + 1]}
        done
        if [ -f "$file" ]; then
            mapfile -t texts < <(sed -n 's/^ *"text": "\(.*\)"$/\1/p' "$file")
            if [[ $side == input ]]; then
                _drtool_offer "" "$cur" "" "${texts[@]}"
            else
                _drtool_offer "" "$cur" "" "${texts[@]/#/bookmark:}"
            fi
        fi
    elif [[ $option == -* && $valued == *"|$option|"* ]]; then
        local choices kind
        choices=$(_drtool_values "$verb" "$option")
        if [ -n "$choices" ]; then
            read -r kind choices <<<"$choices"
            # shellcheck disable=SC2086
            set -- $choices
            local head="" item=$cur
            if [[ $kind != one && $cur == *,* ]]; then head=${cur%,*}, item=${cur##*,}; fi
            if [[ $kind == pair && $side == input ]]; then
                _drtool_offer "" "$item" "" "$@"
            elif [[ $kind == pair && $item == *:* ]]; then
                _drtool_offer "$head${item%%:*}:" "${item#*:}" "" "$@"
            elif [[ $kind == pair ]]; then
                _drtool_offer "$head" "$item" ":" "$@"
                compopt -o nospace 2>/dev/null
            else
                _drtool_offer "$head" "$item" "" "$@"
            fi
        elif [[ $option == --field ]]; then
            local catalogues=()
            mapfile -t catalogues < <(_drtool_catalogues)
            if ((${#catalogues[@]} > 0)); then
                local fields=()
                mapfile -t fields < <(_drtool_catalogue_fields "${catalogues[@]}")
                _drtool_offer "" "$cur" "" "${fields[@]}"
            fi
        else
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        fi
    else
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur"; compgen -f -X '!*.db' -- "$cur")
    fi
}
complete -F _drtool drtool
