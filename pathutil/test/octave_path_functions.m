% Calls the folderpick and dosalias modules from Octave; raises an error on the first mismatch.
% fake: the stand-in folder chooser script; work: a scratch folder.
function octave_path_functions(fake, work)
  % dosalias: existing path, its length as second result.
  p = dosalias('/tmp');
  check(strcmp(p, '/tmp'), 'dosalias(''/tmp'') gives /tmp');
  [p, n] = dosalias('/tmp');
  check(strcmp(p, '/tmp') && n == 4 && isa(n, 'double'), '[p, n] = dosalias(''/tmp'')');

  % Non-existent path: unchanged, 0.
  [p, n] = dosalias('/nonexistent');
  check(strcmp(p, '/nonexistent') && n == 0, 'dosalias on a missing path');

  % An existing path too long for the short-path buffer: unchanged, the length it needs.
  long = work;
  while numel(long) < 300
    long = [long '/' repmat('d', 1, 60)];
    mkdir(long);
  end
  [p, n] = dosalias(long);
  check(strcmp(p, long) && n == numel(long) + 1, 'dosalias on a long path');
  huge = ['/nonexistent/' repmat('x', 1, 5000)];
  [p, n] = dosalias(huge);
  check(strcmp(p, huge) && n == 0, 'dosalias on a huge missing path');

  % Errors.
  expect_error('p = dosalias();', 'Need to specify path');
  expect_error('dosalias(''/tmp'');', 'Expecting to return a file path');

  % folderpick through the stand-in chooser.
  setenv('PELIDOR_FOLDER_CHOOSER', fake);
  log = fullfile(work, 'chooser.log');
  setenv('FAKE_CHOOSER_LOG', log);
  setenv('FAKE_CHOOSER_STATUS', '0');
  setenv('FAKE_CHOOSER_REPLY', work);
  d = folderpick();
  check(strcmp(d, work), 'folderpick() gives the chosen folder');
  check(any(strcmp(read_lines(log), '--title=Choose directory')), 'default title');
  d = folderpick('Choose');
  check(strcmp(d, work), 'folderpick(''Choose'')');
  check(any(strcmp(read_lines(log), '--title=Choose')), 'given title');

  % Cancel, virtual folder, a file, a folder too long for the path buffer: the empty text.
  setenv('FAKE_CHOOSER_STATUS', '1');
  setenv('FAKE_CHOOSER_REPLY', '');
  check(isempty(folderpick('Choose')), 'cancel gives the empty text');
  setenv('FAKE_CHOOSER_STATUS', '0');
  setenv('FAKE_CHOOSER_REPLY', 'computer:///printers');
  check(isempty(folderpick('Choose')), 'virtual folder gives the empty text');
  setenv('FAKE_CHOOSER_REPLY', log);
  check(isempty(folderpick('Choose')), 'a file gives the empty text');
  setenv('FAKE_CHOOSER_REPLY', long);
  check(isempty(folderpick('Choose')), 'a folder path past the buffer gives the empty text');

  expect_error('folderpick(''Choose'');', 'Expecting to return a file path');
  expect_error('folderpick();', 'Expecting to return a file path');
  disp('octave_path_functions: all checks passed');
end

function check(ok, what)
  if ~ok
    error('octave_path_functions: failed: %s', what);
  end
  printf('ok: %s\n', what);
end

% Runs statement (a statement call requests no result) and checks the error it raises.
function expect_error(statement, message)
  try
    eval(statement);
  catch err
    check(~isempty(strfind(err.message, message)), [statement ' raises "' message '"']);
    return;
  end
  error('octave_path_functions: %s raised no error', statement);
end

function lines = read_lines(file)
  lines = strsplit(fileread(file), "\n");
end
