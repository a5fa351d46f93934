; The connector's Windows installer: a per-user installation that needs no
; administrator rights. It puts the program in the user's own programs folder,
; adds a Start menu entry and starts the connector at each log-on through the
; user's Run key; its uninstaller takes all of that away again but leaves the
; connector's data directory (%LOCALAPPDATA%\VemraAI\VuvuzAzidizaro: identity,
; cache, log) in place, so that a reinstallation keeps its pairing, unless the
; user ticks "Also remove my data" (or passes /REMOVEDATA=1 to a silent run).
; The trust the connector gave its local agent's certificate always goes: the
; certificate it recorded in cert_thumbprint.txt is deleted from the user's
; trusted roots.
; Beside the connector it installs the doctor, a console program that checks
; why the connector does not connect, with a Start menu entry of its own that
; writes the doctor's report into the data directory and opens it in Notepad.
;
; scripts/package windows runs it as
;   makensis -INPUTCHARSET UTF8 -DVERSION=0.2.0 -DEXE=<connector.exe> -DDOCTOR=<doctor.exe> -DICON=<icon.ico>
;            -DWELCOME_BMP=<welcome.bmp> -DHEADER_BMP=<header.bmp> -DWEB_APP_URL=https://...
;            -DOUTFILE=<setup.exe> installer.nsi
; (the bitmaps: the tray's icon drawn by icon-png for the welcome and finish
; pages and for the other pages' header). Both the installer and the
; uninstaller take /S to run silently; the uninstaller also /REMOVEDATA=1.
;
; It runs it twice. First with -DUNINSTALLER_ONLY -DUNINSTALLER_OUT=<file>
; -DPACKAGE_SCRIPT=<scripts/package>, which makes only the uninstaller, with
; a version resource of its own (Windows shows its description in Task
; Manager and the Apps list), and keeps it as UNINSTALLER_OUT, signed when
; signing; then with -DUNINSTALLER_EXE=<that file> for the installer, which
; writes that copy. When it signs, it adds -DPLUGIN_DIR=<folder> with signed
; copies of NSIS's plug-ins, which the installer and the uninstaller unpack
; and load at run time: application control (Smart App Control, WDAC)
; refuses unsigned ones.

!ifndef VERSION | EXE | DOCTOR | ICON | WELCOME_BMP | HEADER_BMP | WEB_APP_URL | OUTFILE
  !error "define VERSION, EXE, DOCTOR, ICON, WELCOME_BMP, HEADER_BMP, WEB_APP_URL and OUTFILE (scripts/package windows does)"
!endif

Unicode true
; The connector is built for x64 only, so the installer is too.
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma
!ifdef PLUGIN_DIR
  ; makensis reads its own plug-in folder at the first command for a target,
  ; and a plug-in met again later takes the place of the first: so after
  ; the lines above, this folder's signed copies are the ones built in.
  !addplugindir /amd64-unicode "${PLUGIN_DIR}"
!endif

!define NAME "Vemra AI Tally Connector"
!define PUBLISHER "Vemra AI"
!define EXE_NAME "vemra-tally-connector.exe"
!define ICON_NAME "vemra-tally-connector.ico"
!define DOCTOR_NAME "vemra-tally-doctor.exe"
!define DOCTOR_LINK "${NAME} — check connection"
!define DOCTOR_REPORT "doctor-report.txt"
!define UNINSTALLER "uninstall.exe"
; The copy of the uninstaller the quiet uninstall command runs.
!define QUIET_COPY "${NAME} uninstall.exe"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${NAME}"
; How long a running copy has to end by itself once asked to close.
!define CLOSE_WAIT_MS 5000
!define DATA_DIR "$LOCALAPPDATA\VemraAI\VuvuzAzidizaro"
; The SHA-1 thumbprint of the certificate the connector added to the user's
; Root store (40 upper-case hexadecimal digits, nothing else), and the mark
; that it did so.
!define THUMBPRINT_FILE "cert_thumbprint.txt"
!define TRUSTED_FLAG "cert_trusted.flag"

!ifdef UNINSTALLER_ONLY
  !ifndef UNINSTALLER_OUT | PACKAGE_SCRIPT
    !error "define UNINSTALLER_OUT and PACKAGE_SCRIPT with UNINSTALLER_ONLY"
  !endif
  ; Signs the uninstaller when signing and keeps a copy; "= 0": makensis
  ; fails unless that succeeded.
  !uninstfinalize '"${PACKAGE_SCRIPT}" keep-uninstaller "%1" "${UNINSTALLER_OUT}"' = 0
  !define DESCRIPTION "${NAME} Uninstall"
  !define ORIGINAL_NAME "${UNINSTALLER}"
!else
  !ifndef UNINSTALLER_EXE
    !error "define UNINSTALLER_EXE (the uninstaller made with UNINSTALLER_ONLY)"
  !endif
  !define DESCRIPTION "${NAME} Setup"
  !define ORIGINAL_NAME "vemra-tally-connector-${VERSION}-setup.exe"
!endif

Name "${NAME}"
Caption "${NAME} ${VERSION} Setup"
UninstallCaption "${NAME} ${VERSION} Uninstall"
BrandingText "${PUBLISHER}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${NAME}"
; A reinstallation or upgrade goes where the last one went.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${NAME}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${DESCRIPTION}"
VIAddVersionKey /LANG=0 "OriginalFilename" "${ORIGINAL_NAME}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh
!include WinMessages.nsh

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WELCOME_BMP}"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${WELCOME_BMP}"
!define MUI_HEADERIMAGE
!define MUI_HEADERIMAGE_RIGHT
!define MUI_HEADERIMAGE_BITMAP "${HEADER_BMP}"
!define MUI_HEADERIMAGE_UNBITMAP "${HEADER_BMP}"
!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TITLE "Welcome to ${NAME} ${VERSION}"
!define MUI_WELCOMEPAGE_TEXT "${NAME} links Tally Prime on this computer to Vemra AI: it keeps one secure connection to Vemra AI and answers its requests with the data of the companies open in Tally.$\r$\n$\r$\nIt is installed for you alone, in your own programs folder, and needs no administrator rights. It starts each time you log on and shows its icon in the notification area of the taskbar.$\r$\n$\r$\nIf it is running now, it is closed while its files are replaced. Nothing needs a restart.$\r$\n$\r$\n$_CLICK"
!ifndef UNINSTALLER_ONLY
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "${NAME} is installed"
!define MUI_FINISHPAGE_TEXT "It starts each time you log on; its icon in the notification area of the taskbar (on Windows 11 it may be under the arrow there) shows whether it is connected. Choose $\"Pair with Vemra$\" from the icon's menu to link it to your Vemra AI account.$\r$\n$\r$\nThe Start menu entry $\"${DOCTOR_LINK}$\" checks why it does not connect."
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${NAME} now"
!define MUI_FINISHPAGE_RUN_FUNCTION StartConnector
!insertmacro MUI_PAGE_FINISH
!else
!define MUI_UNCONFIRMPAGE_TEXT_TOP "${NAME} will be removed from the folder below, with its Start menu entries, its start at log-on and the certificate it added to your trusted certificates. Its settings, pairing, cache and log in ${DATA_DIR} stay where they are unless you choose to remove them on the next page."
!insertmacro MUI_UNPAGE_CONFIRM
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_PAGE_HEADER_TEXT "Your data"
!define MUI_PAGE_HEADER_SUBTEXT "Keep the connector's data for a later installation, or remove it."
!define MUI_COMPONENTSPAGE_TEXT_TOP "Kept, your data lets a reinstalled ${NAME} carry on with the same identity and pairing. Removed, a new installation has to be paired with Vemra AI again."
!define MUI_COMPONENTSPAGE_TEXT_COMPLIST "Your data:"
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!endif
!insertmacro MUI_LANGUAGE "English"

; How many running copies StopCopies ended.
Var StoppedCopies

; Ends every running copy of the connector started from $INSTDIR, whose
; executable cannot be replaced or removed while it runs. Each is first asked
; to close, as taskkill without /F does: WM_CLOSE to each of its top-level
; windows, so that it can shut down cleanly; one still running after
; CLOSE_WAIT_MS is terminated. The full path of each process's image decides,
; so copies started from anywhere else (another user's installation, when
; this runs with rights over other users' processes) are left alone.
!macro STOP_COPIES_FUNCTION un
Function ${un}StopCopies
  System::Store "s"
  StrCpy $StoppedCopies 0
  ; Room for 8192 process ids.
  System::Alloc 32768
  Pop $0
  System::Call 'kernel32::K32EnumProcesses(p r0, i 32768, *i .r1) i .r2'
  ${If} $2 = 0
    DetailPrint "Could not list the running programs, so a running ${NAME} is not closed first."
  ${Else}
    IntOp $1 $1 / 4
    StrCpy $3 0
    ${DoWhile} $3 < $1
      IntPtrOp $4 $3 * 4
      IntPtrOp $4 $0 + $4
      System::Call '*$4(i .r5)'
      ; PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE
      System::Call 'kernel32::OpenProcess(i 0x101001, i 0, i r5) p .r6'
      ${If} $6 P<> 0
        System::Call 'kernel32::QueryFullProcessImageNameW(p r6, i 0, w .r8, *i ${NSIS_MAX_STRLEN}) i .r7'
        ${If} $7 <> 0
        ${AndIf} $8 == "$INSTDIR\${EXE_NAME}"
          DetailPrint "Closing the running ${NAME} (process $5)"
          StrCpy $7 0
          ${Do}
            System::Call 'user32::FindWindowExW(p 0, p r7, p 0, p 0) p .r7'
            ${If} $7 P= 0
              ${ExitDo}
            ${EndIf}
            System::Call 'user32::GetWindowThreadProcessId(p r7, *i .r9)'
            ${If} $9 = $5
              System::Call 'user32::PostMessageW(p r7, i ${WM_CLOSE}, p 0, p 0)'
            ${EndIf}
          ${Loop}
          System::Call 'kernel32::WaitForSingleObject(p r6, i ${CLOSE_WAIT_MS}) i .r9'
          ${If} $9 <> 0
            DetailPrint "Process $5 did not close within ${CLOSE_WAIT_MS} ms; ending it"
            System::Call 'kernel32::TerminateProcess(p r6, i 1)'
            System::Call 'kernel32::WaitForSingleObject(p r6, i ${CLOSE_WAIT_MS})'
          ${EndIf}
          IntOp $StoppedCopies $StoppedCopies + 1
        ${EndIf}
        System::Call 'kernel32::CloseHandle(p r6)'
      ${EndIf}
      IntOp $3 $3 + 1
    ${Loop}
  ${EndIf}
  System::Free $0
  System::Store "l"
FunctionEnd
!macroend
!ifndef UNINSTALLER_ONLY
!insertmacro STOP_COPIES_FUNCTION ""
!else
!insertmacro STOP_COPIES_FUNCTION "un."

; Deletes the connector's certificate from the user's trusted root
; certificates, by the thumbprint the connector recorded, and then the record
; and the mark, so that a later installation trusts its certificate anew. The
; file's text goes on certutil's command line, so anything but exactly 40
; upper-case hexadecimal digits (a line ending included) is left alone, and
; so is the file. A failure of certutil (the certificate already gone, the
; user declining Windows' question) does not stop the uninstallation.
Function un.RemoveTrust
  System::Store "s"
  StrCpy $1 ""
  ClearErrors
  FileOpen $0 "${DATA_DIR}\${THUMBPRINT_FILE}" r
  ${IfNot} ${Errors}
    FileSeek $0 0 END $2
    ${If} $2 = 40
      FileSeek $0 0 SET
      FileRead $0 $1 41
    ${EndIf}
    FileClose $0
  ${EndIf}
  ; A NUL byte would end the text early, so 40 bytes read as 40 characters
  ; are the whole file.
  StrLen $2 $1
  ${If} $2 = 40
    StrCpy $3 0
    ${DoWhile} $3 < 40
      StrCpy $4 $1 1 $3
      StrCpy $5 0
      ${DoWhile} $5 < 16
        StrCpy $6 "0123456789ABCDEF" 1 $5
        ${If} $4 S== $6
          ${ExitDo}
        ${EndIf}
        IntOp $5 $5 + 1
      ${Loop}
      ${If} $5 = 16
        ${ExitDo}
      ${EndIf}
      IntOp $3 $3 + 1
    ${Loop}
    ${If} $3 = 40
      DetailPrint "Removing the connector's certificate $1 from this user's trusted root certificates"
      nsExec::Exec '"$SYSDIR\certutil.exe" -user -delstore Root $1'
      Pop $0
      ${If} $0 != 0
        DetailPrint "certutil could not remove it ($0)"
      ${EndIf}
      Delete "${DATA_DIR}\${THUMBPRINT_FILE}"
      Delete "${DATA_DIR}\${TRUSTED_FLAG}"
    ${EndIf}
  ${EndIf}
  System::Store "l"
FunctionEnd

!endif

!ifndef UNINSTALLER_ONLY
; Starts the installed connector as the signed-in user would: never with
; this installer's administrator rights. An installer run as administrator
; (Windows asks nothing for this one, but a user may choose "Run as
; administrator") would otherwise pass them on, and the connector would make
; its data directory as the administrators' property. Explorer, asked to open
; the program, hands the start to the user's own shell, which runs it without
; them. With no shell to hand it to (a session without Explorer) it is not
; started now but at the next log-on, from the Run value.
Function StartConnector
  System::Store "s"
  StrCpy $3 0
  ; TOKEN_QUERY; TokenElevation (20) is one DWORD, non-zero when elevated.
  System::Call 'kernel32::GetCurrentProcess() p .r0'
  System::Call 'advapi32::OpenProcessToken(p r0, i 8, *p .r1) i .r2'
  ${If} $2 <> 0
    System::Call 'advapi32::GetTokenInformation(p r1, i 20, *i .r3, i 4, *i .r4) i .r2'
    ${If} $2 = 0
      StrCpy $3 0
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  ${If} $3 = 0
    Exec '"$INSTDIR\${EXE_NAME}"'
  ${Else}
    System::Call 'user32::GetShellWindow() p .r5'
    ${If} $5 P<> 0
      DetailPrint "Starting ${NAME} through Explorer, without this installer's administrator rights"
      Exec '"$WINDIR\explorer.exe" "$INSTDIR\${EXE_NAME}"'
    ${Else}
      MessageBox MB_OK|MB_ICONINFORMATION "${NAME} was not started now, as this installer runs with administrator rights and the connector must not. It starts when you next log on, or from its Start menu entry." /SD IDOK
    ${EndIf}
  ${EndIf}
  System::Store "l"
FunctionEnd

Section
  SetOutPath "$INSTDIR"
  Call StopCopies
  ; A file that cannot be written (in use by something that could not be
  ; stopped) must fail the installation: a silent one otherwise skips it and
  ; reports success with the old program still in place.
  ClearErrors
  File "/oname=${EXE_NAME}" "${EXE}"
  File "/oname=${DOCTOR_NAME}" "${DOCTOR}"
  File "/oname=${ICON_NAME}" "${ICON}"
  File "/oname=${UNINSTALLER}" "${UNINSTALLER_EXE}"
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "Could not write the program files to $INSTDIR: they are in use. Close ${NAME} and run the installer again." /SD IDOK
    Abort "Could not write the program files to $INSTDIR."
  ${EndIf}

  CreateShortcut "$SMPROGRAMS\${NAME}.lnk" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\${ICON_NAME}"
  ; The doctor prints each check in its console window as it goes, then the
  ; report it wrote opens in Notepad (cmd strips the outer pair of quotes).
  CreateShortcut "$SMPROGRAMS\${DOCTOR_LINK}.lnk" "$SYSDIR\cmd.exe" \
    '/c ""$INSTDIR\${DOCTOR_NAME}" --report "${DATA_DIR}\${DOCTOR_REPORT}" & start "" notepad.exe "${DATA_DIR}\${DOCTOR_REPORT}""' \
    "$INSTDIR\${ICON_NAME}"
  WriteRegStr HKCU "${RUN_KEY}" "${NAME}" '"$INSTDIR\${EXE_NAME}"'

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${ICON_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  ; Started as it is, the uninstaller copies itself to the temporary folder,
  ; starts that copy and returns at once, so a script never learns how it
  ; went. The quiet command makes that copy itself and runs it in place
  ; (_?=, last and unquoted): it returns when the work is done, with the
  ; uninstaller's own status, and the copy, not being in the folder, can
  ; remove the folder.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" \
    '"$SYSDIR\cmd.exe" /c copy /y "$INSTDIR\${UNINSTALLER}" "%TEMP%\${QUIET_COPY}" >nul && "%TEMP%\${QUIET_COPY}" /S _?=$INSTDIR'
  ; Settings › Apps' support information.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "HelpLink" "${WEB_APP_URL}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "URLInfoAbout" "${WEB_APP_URL}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "URLUpdateInfo" "${WEB_APP_URL}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Comments" "Links Tally Prime on this computer to Vemra AI"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; An upgrade leaves the connector running if it was running before; an
  ; interactive installation offers to start it on its last page instead.
  ${If} ${Silent}
  ${AndIf} $StoppedCopies > 0
    Call StartConnector
  ${EndIf}
SectionEnd

!else
; Never run: it makes makensis build the uninstaller.
Section
  WriteUninstaller "$EXEDIR\${UNINSTALLER}"
SectionEnd

Section "-un.Program"
  Call un.StopCopies
  Delete "$INSTDIR\${EXE_NAME}"
  ${If} ${FileExists} "$INSTDIR\${EXE_NAME}"
    ; Something that could not be stopped still holds the program. The
    ; registration stays, so that the uninstaller can be run again later.
    MessageBox MB_OK|MB_ICONSTOP "$INSTDIR\${EXE_NAME} is in use and could not be removed. Close it and run the uninstaller again." /SD IDOK
    Abort "$INSTDIR\${EXE_NAME} is in use and could not be removed."
  ${EndIf}
  Delete "$INSTDIR\${DOCTOR_NAME}"
  Delete "$INSTDIR\${ICON_NAME}"
  Delete "$INSTDIR\${UNINSTALLER}"
  ; Only the files put there are deleted, and the folder only if it is then
  ; empty, so a folder chosen at installation that held other files keeps them.
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${NAME}.lnk"
  Delete "$SMPROGRAMS\${DOCTOR_LINK}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${NAME}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; Reads the data directory's record, so before the data can go.
  Call un.RemoveTrust
SectionEnd

; The connector's data directory. A link there is removed as a link: what
; it points to is not the connector's to delete.
Section /o "un.Also remove my data (identity, pairing, cache and log)" SecRemoveData
  ${If} ${FileExists} "${DATA_DIR}\*.*"
    DetailPrint "Removing ${DATA_DIR}"
    ; FILE_ATTRIBUTE_REPARSE_POINT
    System::Call 'kernel32::GetFileAttributesW(w "${DATA_DIR}") i .r0'
    IntOp $0 $0 & 0x400
    ${If} $0 <> 0
      RMDir "${DATA_DIR}"
    ${Else}
      RMDir /r "${DATA_DIR}"
    ${EndIf}
    ${If} ${FileExists} "${DATA_DIR}\*.*"
      MessageBox MB_OK|MB_ICONEXCLAMATION "Some of your data could not be removed from ${DATA_DIR}: a file there is in use. Delete the folder yourself once nothing uses it." /SD IDOK
      SetErrorLevel 2
    ${EndIf}
    ; The vendor's folder too, when nothing else is in it.
    RMDir "$LOCALAPPDATA\VemraAI"
  ${EndIf}
SectionEnd

; Whether the user asked for the data directory to go too: the optional
; section above, ticked on the components page or by /REMOVEDATA=1.
Function un.onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEDATA=" $1
  ${IfNot} ${Errors}
  ${AndIf} $1 == 1
    SectionSetFlags ${SecRemoveData} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
!endif
