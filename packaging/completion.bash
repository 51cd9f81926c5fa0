# The word being completed: a verb first, then the verb's options, an option's value (a file
# name), or a recording (*.db files and the folders that may hold them).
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
    if [ -z "$verb" ]; then
        case $cur in
        -*) mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur") ;;
        *) mapfile -t COMPREPLY < <(compgen -W "$_drtool_verbs" -- "$cur") ;;
        esac
    elif [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    elif [[ $verb == replay && $prev == --from && $cur == b* ]]; then
        # A bookmark of the file that --bookmarks names, as replay writes it: a text a line.
        local file="" j text
        for ((j = 1; j < COMP_CWORD - 1; ++j)); do
            [[ ${COMP_WORDS[j]} == --bookmarks ]] && file=${COMP_WORDS[j + 1]}
        done
        [ -f "$file" ] || return 0
        while IFS= read -r text; do
            [[ $text == "$cur"* ]] && COMPREPLY+=("$text")
        done < <(sed -n 's/^ *"text": "\(.*\)"$/bookmark:\1/p' "$file")
    elif [[ $prev == -* && $valued == *"|$prev|"* ]]; then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    else
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur"; compgen -f -X '!*.db' -- "$cur")
    fi
}
complete -F _drtool drtool
