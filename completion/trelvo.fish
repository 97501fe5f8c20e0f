# fish completion for trelvo and trelvo-apply. One file for both commands,
# installed under both names, so that whichever fish loads first registers
# the two; they share the folder completion.
#
# trelvo: follows its two argument scans: before the command word only -d
# and --migration-dir are options, and each takes the next word as its
# value, whatever it is; after create only -n and --name are, the name
# being free text; after migrate or fetch nothing is read.
#
# trelvo-apply: an option as the first word, then DB_URL, which nothing can
# complete, then DIR, a folder.

# Prints what the word being completed is: top, dir, create, name or done.
function __trelvo_state
    set -l words (commandline -opc)
    set -l state top
    set -l i 2
    while test $i -le (count $words)
        set -l word $words[$i]
        switch $state:$word
            case top:-d top:--migration-dir
                test $i -eq (count $words); and set state dir
                set i (math $i + 1)
            case top:create
                set state create
            case top:migrate top:fetch
                set state done
            case create:-n create:--name
                test $i -eq (count $words); and set state name
                set i (math $i + 1)
        end
        set i (math $i + 1)
    end
    echo $state
end

# Prints what trelvo-apply's word being completed is: first, url, dir or
# done.
function __trelvo_apply_state
    set -l words (commandline -opc)
    set -l state first
    for word in $words[2..]
        switch $state:$word
            case first:--down first:--status
                set state url
            case first:--help first:--version
                set state done
            case 'first:*' 'url:*'
                set state dir
            case '*'
                set state done
        end
    end
    echo $state
end

# The folders whose names start with the word being completed, read as
# one name: fish's own folder completion takes "a:" or "a=" as a prefix
# before a second word, and offers folders that are not there.
function __trelvo_folders
    set -l word (commandline -ct | string unescape)
    for folder in $word*/
        echo $folder
    end
end

# The file is read once under each of its names: what the first read
# registered goes, so that nothing is offered twice.
complete -c trelvo -e
complete -c trelvo-apply -e

complete -c trelvo -f
complete -c trelvo -n 'test (__trelvo_state) = top' -a 'create migrate fetch -d --migration-dir'
complete -c trelvo -n 'test (__trelvo_state) = dir' -a '(__trelvo_folders)'
complete -c trelvo -n 'test (__trelvo_state) = create' -a '-n --name'

complete -c trelvo-apply -f
complete -c trelvo-apply -n 'test (__trelvo_apply_state) = first' -a '--down --status --help --version'
complete -c trelvo-apply -n 'test (__trelvo_apply_state) = dir' -a '(__trelvo_folders)'
