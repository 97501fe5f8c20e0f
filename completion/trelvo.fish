# fish completion for trelvo. Follows trelvo's two argument scans: before
# the command word only -d and --migration-dir are options, and each takes
# the next word as its value, whatever it is; after create only -n and
# --name are, the name being free text; after migrate or fetch nothing is
# read.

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

# The folders whose names start with the word being completed, read as
# one name: fish's own folder completion takes "a:" or "a=" as a prefix
# before a second word, and offers folders that are not there.
function __trelvo_folders
    set -l word (commandline -ct | string unescape)
    for folder in $word*/
        echo $folder
    end
end

complete -c trelvo -f
complete -c trelvo -n 'test (__trelvo_state) = top' -a 'create migrate fetch -d --migration-dir'
complete -c trelvo -n 'test (__trelvo_state) = dir' -a '(__trelvo_folders)'
complete -c trelvo -n 'test (__trelvo_state) = create' -a '-n --name'
