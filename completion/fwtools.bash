# bash completion for the fwtools programs: vellum's command words and their
# options, ingot's option values, the packers' subcommands and the options of
# the others. Needs nothing beyond bash itself.

# Words to offer: those of $1 that start with $2.
_fwtools_words()
{
    COMPREPLY=($(compgen -W "$1" -- "$2"))
}

_fwtools_files()
{
    local IFS=$'\n'
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$1"))
}

_fwtools_dirs()
{
    local IFS=$'\n'
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -d -- "$1"))
}

# The word being completed and the option it is the value of. bash splits
# "--img=fi" into "--img", "=", "fi"; "-t sp" gives the option "-t".
# Sets _fw_cur, _fw_opt (empty when the word is not an option's value) and
# _fw_eq (1 when the value follows "=").
_fwtools_split()
{
    local cword=$COMP_CWORD
    _fw_cur=${COMP_WORDS[cword]}
    _fw_opt=
    _fw_eq=0
    if [[ $_fw_cur == "=" ]]; then
        _fw_opt=${COMP_WORDS[cword - 1]}
        _fw_cur=
        _fw_eq=1
    elif ((cword >= 2)) && [[ ${COMP_WORDS[cword - 1]} == "=" ]]; then
        _fw_opt=${COMP_WORDS[cword - 2]}
        _fw_eq=1
    elif [[ $_fw_cur == --*=* ]]; then
        _fw_opt=${_fw_cur%%=*}
        _fw_cur=${_fw_cur#*=}
        _fw_eq=1
    elif ((cword >= 1)); then
        _fw_opt=${COMP_WORDS[cword - 1]}
    fi
}

# Options ending in "=" take their value after it: no space after them.
_fwtools_options()
{
    _fwtools_words "$1" "$2"
    [[ ${COMPREPLY[*]} == *= ]] && compopt -o nospace 2>/dev/null
    return 0
}

_fwtools_vellum()
{
    _fwtools_split
    if ((COMP_CWORD == 1)); then
        _fwtools_words "kk lk cc ss si vi sl vl sb vb sf vf sd vd mcr otp sha sm3 aes sm4 sh vh --help --version" "$_fw_cur"
        return
    fi
    local cmd=${COMP_WORDS[1]} opts
    case $cmd in
        kk) opts="--bits= --sm2 --ec --out=" ;;
        lk | mcr) opts="--key= --pubkey=" ;;
        cc) opts="--chip=" ;;
        ss) opts="--extract --inject --state --state= --out --out= --algo --algo= --flag --flag= --version --version= --nonce --nonce= --cert --cert=" ;;
        si | vi) opts="--img=" ;;
        sl | vl) opts="--loader=" ;;
        sb | vb) opts="--idb=" ;;
        sd | vd) opts="--cfg=" ;;
        sf | vf) opts="--firmware=" ;;
        sh) opts="--hash=" ;;
        vh) opts="--sign= --hash=" ;;
        otp) opts="--loader= --hash" ;;
        sha) opts="--bin= --str= --bits=" ;;
        sm3) opts="--bin= --str=" ;;
        aes | sm4) opts="--bin= --key= --nonce= --init= --align= --decrypt" ;;
        *) return ;;
    esac
    if ((_fw_eq)); then
        case $cmd:$_fw_opt in
            kk:--bits) _fwtools_words "2048 4096" "$_fw_cur" ;;
            sha:--bits) _fwtools_words "256 160" "$_fw_cur" ;;
            ss:--algo) _fwtools_words "sm2 ec" "$_fw_cur" ;;
            ss:--state) _fwtools_words "extract inject" "$_fw_cur" ;;
            *:--out) _fwtools_dirs "$_fw_cur" ;;
            *:--chip | *:--str | *:--flag | *:--version | *:--nonce | *:--init | *:--align) COMPREPLY=() ;;
            *) _fwtools_files "$_fw_cur" ;;
        esac
        return
    fi
    if [[ $_fw_cur == -* ]]; then
        _fwtools_options "$opts" "$_fw_cur"
    else
        _fwtools_files "$_fw_cur"
    fi
}

_fwtools_ingot()
{
    _fwtools_split
    case $_fw_opt in
        -t | --flash_type) _fwtools_words "emmc spinor spinand slc" "$_fw_cur"; return ;;
        -f | --input_format) _fwtools_words "update parameter image" "$_fw_cur"; return ;;
        -i | --in) _fwtools_files "$_fw_cur"; return ;;
        -o | --out) _fwtools_dirs "$_fw_cur"; return ;;
        -b | --block_size | -p | --page_size | -s | --oob_size | --device-sectors) COMPREPLY=(); return ;;
    esac
    if [[ $_fw_cur == -* ]]; then
        _fwtools_words "-i -o -t -f -b -p -s -2 -l -v -h --in --out --flash_type --input_format --block_size --page_size --oob_size --2k_data --page_list --device-sectors --version --help" "$_fw_cur"
    fi
}

_fwtools_lectern()
{
    _fwtools_split
    case $_fw_opt in
        -n | --unit) _fwtools_words "MB KB" "$_fw_cur"; return ;;
        -i | --gpt | -o | --out) _fwtools_files "$_fw_cur"; return ;;
    esac
    _fwtools_words "-i -o -n --gpt --out --unit --help --version" "$_fw_cur"
}

_fwtools_Bindery()
{
    _fwtools_split
    case $COMP_CWORD in
        1) _fwtools_words "-P --help --version" "$_fw_cur" ;;
        2) _fwtools_files "$_fw_cur" ;;
        3) _fwtools_dirs "$_fw_cur" ;;
        *) COMPREPLY=() ;;
    esac
}

_fwtools_eccforge()
{
    _fwtools_split
    case $COMP_CWORD in
        1) _fwtools_files "$_fw_cur"
           [[ $_fw_cur == -* ]] && _fwtools_words "--help --version" "$_fw_cur" ;;
        2) _fwtools_files "$_fw_cur" ;;
        5) _fwtools_words "0 32" "$_fw_cur" ;;
        *) COMPREPLY=() ;;
    esac
}

_fwtools_ldrjoin()
{
    _fwtools_split
    if ((COMP_CWORD == 1)); then
        _fwtools_words "pack unpack --help --version" "$_fw_cur"
        return
    fi
    case ${COMP_WORDS[1]}:$_fw_opt in
        pack:-r) _fwtools_words "1" "$_fw_cur"; return ;;
        pack:-c | pack:-v) COMPREPLY=(); return ;;
        pack:-1 | pack:-2 | pack:-3 | pack:-o | unpack:-i) _fwtools_files "$_fw_cur"; return ;;
        unpack:-o) _fwtools_dirs "$_fw_cur"; return ;;
    esac
    case ${COMP_WORDS[1]} in
        pack) _fwtools_words "-c -v -r -1 -2 -3 -o" "$_fw_cur" ;;
        unpack) _fwtools_words "-i -o" "$_fw_cur" ;;
    esac
}

_fwtools_parcelkit()
{
    _fwtools_split
    case $COMP_CWORD:${COMP_WORDS[1]} in
        1:*) _fwtools_words "-pack -unpack --help --version" "$_fw_cur" ;;
        2:-pack | 3:-unpack) _fwtools_dirs "$_fw_cur" ;;
        2:-unpack | 3:-pack) _fwtools_files "$_fw_cur" ;;
        *) COMPREPLY=() ;;
    esac
}

_fwtools_fwstitch()
{
    _fwtools_split
    case $COMP_CWORD:${COMP_WORDS[1]} in
        1:*) _fwtools_words "-unpack --help --version" "$_fw_cur" ;;
        3:-unpack) _fwtools_dirs "$_fw_cur" ;;
        [2-4]:*) _fwtools_files "$_fw_cur" ;;
        *) COMPREPLY=() ;;
    esac
}

_fwtools_fwinfo()
{
    _fwtools_split
    if ((_fw_eq)); then
        _fwtools_files "$_fw_cur"
    elif [[ $_fw_cur == -* ]]; then
        _fwtools_options "--json --verify --pubkey= --pss --raw --svg= --key-file= --record= --diff --help --version" "$_fw_cur"
    else
        _fwtools_files "$_fw_cur"
    fi
}

complete -F _fwtools_vellum vellum
complete -F _fwtools_ingot ingot
complete -F _fwtools_lectern lectern
complete -F _fwtools_Bindery Bindery
complete -F _fwtools_eccforge eccforge
complete -F _fwtools_ldrjoin ldrjoin
complete -F _fwtools_parcelkit parcelkit
complete -F _fwtools_fwstitch fwstitch
complete -F _fwtools_fwinfo fwinfo
